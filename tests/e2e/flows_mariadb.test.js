// The relying-party flows of lib/flows.js against one server on MariaDB.
import { runFlows } from './lib/flows.js';
import { mariadbTopology } from './lib/topology.js';

await runFlows(mariadbTopology());
