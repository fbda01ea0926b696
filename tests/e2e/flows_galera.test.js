// The relying-party flows of lib/flows.js against two server processes, each on its own node of
// a three-node Galera cluster, behind one public address: every step finds what the previous
// one wrote through the other node. The cluster is stopped when the process exits.
import { runFlows } from './lib/flows.js';
import { galeraTopology } from './lib/topology.js';

await runFlows(galeraTopology());
