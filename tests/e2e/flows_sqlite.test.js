// The relying-party flows of lib/flows.js against one server on an SQLite database file.
import { runFlows } from './lib/flows.js';
import { sqliteTopology } from './lib/topology.js';

await runFlows(sqliteTopology());
