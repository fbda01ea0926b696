// The relying-party flows of lib/flows.js against two server processes on one MariaDB database,
// behind one public address: browser steps and token calls go to the two in turn, so every
// step finds what the previous one left at the other instance in the database.
import { runFlows } from './lib/flows.js';
import { twoInstancesTopology } from './lib/topology.js';

await runFlows(twoInstancesTopology());
