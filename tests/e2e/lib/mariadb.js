// A throwaway MariaDB for the suites (lib/db_server.js): the one scripts/test.sh started
// (QUILLORA_TEST_MYSQL_*), or one started by this process through scripts/mariadb.sh.
import { run, throwawayServer } from './db_server.js';

const shared = throwawayServer({
  script: 'mariadb.sh',
  prefix: 'MYSQL',
  dirVar: 'MARIADB_TEST_DIR',
  type: 'mysql',
  defaultPort: 3306,
  defaultUser: 'root',
  sql: (statement, server) => sql(statement, server),
  dropSql: (database) => `DROP DATABASE IF EXISTS \`${database}\``,
});

export const mariaDb = shared.server;
export const createTestDatabase = shared.createTestDatabase;
export const stopMariaDb = shared.stop;

// Runs SQL through the mariadb client over TCP; the password travels in the environment,
// not on a command line that other processes can read.
export async function sql(statement, server) {
  const db = server ?? (await mariaDb());
  const { stdout } = await run(
    'mariadb',
    ['--protocol=TCP', '-h', db.host, '-P', String(db.port), '-u', db.user, '--batch', '--skip-column-names', '-e', statement],
    { env: { ...process.env, MYSQL_PWD: db.password } },
  );
  return stdout;
}
