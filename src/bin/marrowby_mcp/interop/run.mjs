// Interoperability test: the official MCP client (@modelcontextprotocol/sdk, pinned in package-lock.json)
// starts the built marrowby-mcp over stdio against a small library in a temporary HOME, lists the tools
// and calls each reading and search tool; the search tools again once the library's index was built
// with the desktop program's rebuild.
//
//   node run.mjs <path to marrowby-mcp> <path to the index-building tool> <project version>
//
// Installs the client with `npm ci` into this folder when it is missing; fails when that is impossible.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [binary, buildIndex, version] = process.argv.slice(2);
if (!binary || !existsSync(binary) || !buildIndex || !existsSync(buildIndex) || !version) {
  console.error('usage: node run.mjs <marrowby-mcp binary> <index-building tool> <project version> ' +
                `(got ${binary ?? 'nothing'}, ${buildIndex ?? 'nothing'}, ${version ?? 'nothing'})`);
  process.exit(2);
}

if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json'))) {
  console.log('[interop] installing the MCP client with npm ci');
  try {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' });
  } catch (e) {
    console.error(`[interop] npm ci failed: ${e.message}`);
    process.exit(1);
  }
}

const { runInterop } = await import('./interop.mjs');
try {
  await runInterop(binary, buildIndex, version);
  console.log('[interop] all checks passed');
} catch (e) {
  console.error('[interop] FAILED:', e);
  process.exit(1);
}
