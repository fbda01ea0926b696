// A throwaway PostgreSQL for the suites (lib/db_server.js): the one scripts/test.sh started
// (QUILLORA_TEST_PG_*), or one started by this process through scripts/postgres.sh.
import { run, throwawayServer } from './db_server.js';

const shared = throwawayServer({
  script: 'postgres.sh',
  prefix: 'PG',
  dirVar: 'POSTGRES_TEST_DIR',
  type: 'postgres',
  defaultPort: 5432,
  defaultUser: 'postgres',
  sql: (statement, server) => sql(statement, server),
  dropSql: (database) => `DROP DATABASE IF EXISTS "${database}" WITH (FORCE)`,
});

export const postgres = shared.server;
export const createTestDatabase = shared.createTestDatabase;
export const stopPostgres = shared.stop;

// Runs SQL through psql over TCP on the maintenance database (or `database`); the password
// travels in the environment, not on a command line that other processes can read.
export async function sql(statement, server, database = 'postgres') {
  const db = server ?? (await postgres());
  const { stdout } = await run(
    'psql',
    ['-h', db.host, '-p', String(db.port), '-U', db.user, '-d', database, '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', statement],
    { env: { ...process.env, PGPASSWORD: db.password, PGSSLMODE: 'disable' } },
  );
  return stdout;
}
