// tests/tools/quillora-testtool, built next to the server binary: writes clients, resources and
// users into the database a running server uses.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { databaseEnv, findBinary } from './server.js';

const run = promisify(execFile);

export function findTestTool() {
  const tool =
    process.env.QUILLORA_TESTTOOL ?? path.join(path.dirname(findBinary()), '..', 'tests', 'quillora-testtool');
  if (!existsSync(tool)) throw new Error(`no test tool at ${tool}: build the tests/ tree`);
  return tool;
}

// Commands that write the settings row, which a running server keeps for up to a second.
const settingsWriters = new Set(['set-registration']);
const settingsKeptMs = 1000;

/**
 * Runs one command of the tool against `database` (as startServer() takes it) and resolves with
 * what it printed, trimmed. The password of a database server travels in the environment only.
 * After a command that writes the settings row it resolves once a running server reads the row
 * again.
 */
export async function testTool(database, args) {
  try {
    const { stdout } = await run(findTestTool(), args, {
      env: { PATH: process.env.PATH, ...databaseEnv(database) },
    });
    if (settingsWriters.has(args[0])) await new Promise((resolve) => setTimeout(resolve, settingsKeptMs + 50));
    return stdout.trim();
  } catch (err) {
    throw new Error(`quillora-testtool ${args[0]} ${args[1] ?? ''} failed: ${err.stderr || err.message}`);
  }
}
