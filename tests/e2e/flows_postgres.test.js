// The relying-party flows of lib/flows.js against one server on PostgreSQL.
import { runFlows } from './lib/flows.js';
import { postgresTopology } from './lib/topology.js';

await runFlows(postgresTopology());
