// The on-call questions of questions.mjs asked of one demo world, through the official SDK
// client: each question makes its calls and every figure of its answer is checked against what
// the world's script makes true. bench.mjs asks the same questions and prints what they cost.
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {connectClient, startWorld, stopWorld, worldAnchor} from '../e2e/lib/demo-world.mjs';
import {ask} from './ask.mjs';
import {questions} from './questions.mjs';

describe('on-call questions of the demo world', {timeout: 270000}, () => {
  let dir;
  let world;
  let client;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'tapwire-questions-'));
    world = await startWorld(dir);
    client = await connectClient(world.ports.DEMO_MCP_PORT, 'tapwire-questions');
  });

  after(async () => {
    await client?.close();
    if (world) assert.deepEqual(await stopWorld(world), [], 'ports that still accept');
    if (dir) rmSync(dir, {recursive: true, force: true});
  });

  for (const q of questions) {
    test(`${q.id}: ${q.question}`, async () => {
      const r = await ask(client, q, {anchor: worldAnchor(dir)});
      console.log(`${q.id}: ${r.calls.length} calls, ${r.bytes} bytes: ${r.calls.map((c) => c.call).join(' | ')}`);
      if (r.error) throw r.error;
      console.log(`${q.id}: ${r.figure}`);
    });
  }
});
