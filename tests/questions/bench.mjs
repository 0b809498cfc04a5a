// What the on-call questions cost a model: for each question of questions.mjs, the calls made,
// the bytes of tool-answer text the model had to read, and whether the figures were right;
// then the totals. Run by bench/questions.sh, which starts the demo world; with DEMO_DIR and
// DEMO_MCP_PORT set it asks a world already running there instead (the checks expect a world
// started minutes ago: the incidents of the last two hours move out of the window as it ages).
//   node tests/questions/bench.mjs [ID ...]      (only the questions named)
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';

import {connectClient, startWorld, stopWorld, worldAnchor} from '../e2e/lib/demo-world.mjs';
import {ask} from './ask.mjs';
import {questions} from './questions.mjs';

// The goal per question: what a model reads comfortably in one turn.
const GOAL_CALLS = 3;
const GOAL_BYTES = 12 * 1024;

const only = process.argv.slice(2);
const chosen = questions.filter((q) => only.length === 0 || only.includes(q.id));
if (chosen.length === 0) {
  console.error(`no such question; the questions: ${questions.map((q) => q.id).join(' ')}`);
  process.exit(2);
}

let world;
let dir = process.env.DEMO_DIR;
let port = process.env.DEMO_MCP_PORT;
if (!dir || !port) {
  dir = mkdtempSync(path.join(tmpdir(), 'tapwire-questions-'));
  const began = Date.now();
  world = await startWorld(dir);
  port = world.ports.DEMO_MCP_PORT;
  console.log(`demo world ready in ${((Date.now() - began) / 1000).toFixed(1)} s`);
}
const client = await connectClient(port, 'tapwire-questions-bench');
const anchor = worldAnchor(dir);
console.log(`asked ${((Date.now() / 1000 - anchor) / 60).toFixed(1)} min after the world started\n`);

const rows = [];
try {
  for (const q of chosen) {
    const r = await ask(client, q, {anchor});
    rows.push(r);
    const over = [r.calls.length > GOAL_CALLS && 'calls', r.bytes > GOAL_BYTES && 'bytes'].filter(Boolean);
    console.log(`${r.id}: ${r.question}`);
    for (const c of r.calls) console.log(`  ${String(c.bytes).padStart(7)} B  ${c.call}`);
    console.log(`  ${r.error ? 'FAIL' : 'pass'}  ${r.calls.length} calls, ${r.bytes} B` +
                (over.length ? `  (over the goal: ${over.join(', ')})` : ''));
    console.log(`  ${r.error ? r.error.message.split('\n')[0] : r.figure}\n`);
  }
} finally {
  await client.close();
  if (world) {
    await stopWorld(world);
    rmSync(dir, {recursive: true, force: true});
  }
}

const pad = (s, n) => String(s).padEnd(n);
console.log(`${pad('question', 24)} ${pad('calls', 5)} ${pad('bytes', 7)} result`);
for (const r of rows) {
  console.log(`${pad(r.id, 24)} ${pad(r.calls.length, 5)} ${pad(r.bytes, 7)} ${r.error ? 'FAIL' : 'pass'}`);
}
const calls = rows.reduce((a, r) => a + r.calls.length, 0);
const bytes = rows.reduce((a, r) => a + r.bytes, 0);
const passed = rows.filter((r) => !r.error).length;
const within = rows.filter((r) => r.calls.length <= GOAL_CALLS && r.bytes <= GOAL_BYTES).length;
console.log(`${pad('total', 24)} ${pad(calls, 5)} ${pad(bytes, 7)} ${passed}/${rows.length} pass, ` +
            `${within}/${rows.length} within ${GOAL_CALLS} calls and ${GOAL_BYTES / 1024} kB`);
process.exitCode = passed === rows.length ? 0 : 1;
