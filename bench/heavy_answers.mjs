// Protocol ping latency while another session fetches a huge trace over and over: what a
// large answer costs every other connection of the server. Run by bench/heavy_answers.sh,
// which starts the fake store and the server:
//   node bench/heavy_answers.mjs PORT TRACE_ID SPANS SECONDS LABEL
// Prints one JSON line: ping p50/p99/max with no other call running (idle), the same while
// get_trace runs in a loop (heavy), and the loop's own figures. Pings are due every 5 ms and
// timed from when they were due (see pingPaced).
//
// The loop runs on a worker thread of its own and only counts the answer's bytes, so that
// reading 100 MB answers does not hold up the pinging thread and pass for server latency.
import {performance} from 'node:perf_hooks';
import {setTimeout as sleep} from 'node:timers/promises';
import {isMainThread, parentPort, Worker, workerData} from 'node:worker_threads';
import http from 'node:http';

import {percentile, pingSeries, resultText, Session} from '../tests/e2e/lib/session.mjs';

function drain(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method: 'POST', path: '/mcp', headers,
                              agent: false});
    req.setTimeout(60000, () => req.destroy(new Error('get_trace: no answer within 60 s')));
    req.on('response', (res) => {
      let bytes = 0;
      let tail = '';
      res.on('data', (c) => {
        bytes += c.length;
        tail = (tail + c.toString('latin1', Math.max(0, c.length - 64))).slice(-64);
      });
      res.on('end', () => resolve({status: res.statusCode, bytes, tail}));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function heavyLoop({port, traceID, spans}) {
  const session = await new Session(port, {timeoutMs: 60000}).open();
  // The first answer is read in full and checked: a loop of failures would measure nothing.
  const first = await session.tool('get_trace', {trace_id: traceID});
  const tree = JSON.parse(resultText(first.message) || 'null');
  let nodes = 0;
  for (const todo = [...(tree?.spans ?? [])]; todo.length > 0;) {
    const s = todo.pop();
    nodes++;
    for (const c of s.children ?? []) todo.push(c);
  }
  if (nodes !== spans) throw new Error(`get_trace gave ${nodes} spans, not ${spans}: ${first.body.slice(0, 300)}`);
  let stop = false;
  let start = () => {};
  const started = new Promise((r) => (start = r));
  parentPort.on('message', (m) => {
    if (m.start) start();
    if (m.stop) stop = true;
  });
  parentPort.postMessage({ready: true, answerBytes: first.body.length});
  await started;
  const times = [];
  let id = 1000;
  while (!stop) {
    const body = JSON.stringify({jsonrpc: '2.0', id: id++, method: 'tools/call',
                                 params: {name: 'get_trace', arguments: {trace_id: traceID}}});
    const t0 = performance.now();
    const res = await drain(port, session.headers(), body);
    if (res.status !== 200 || !res.tail.endsWith('}\n\n')) throw new Error(`get_trace: HTTP ${res.status}, ends ${JSON.stringify(res.tail)}`);
    times.push(performance.now() - t0);
  }
  await session.close();
  parentPort.postMessage({done: true, calls: times.length, p50: percentile(times, 50)});
}

// Pings due every intervalMs, each timed from when it was due rather than from when it was
// sent: a ping held up 1 s by the server delays the 200 due meanwhile too, and a stall counts
// as often as a client pinging at that rate would meet it.
async function pingPaced(session, {intervalMs, stop}) {
  const latencies = [];
  const failures = [];
  let due = performance.now();
  while (!stop()) {
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    try {
      const res = await session.call('ping', undefined, {timeoutMs: 5000});
      if (res.status !== 200 || JSON.stringify(res.message?.result) !== '{}') {
        failures.push(`HTTP ${res.status}: ${res.body.slice(0, 200)}`);
      } else {
        latencies.push(performance.now() - due);
      }
    } catch (e) {
      failures.push(e.message);
    }
    due += intervalMs;
  }
  return {latencies, failures};
}

async function main() {
  const [port, traceID, spans, seconds, label] = process.argv.slice(2);
  const ms = Number(seconds) * 1000;
  const intervalMs = 5;
  const worker = new Worker(new URL(import.meta.url),
                            {workerData: {port: Number(port), traceID, spans: Number(spans)}});
  const messages = [];
  let wake = () => {};
  worker.on('message', (m) => {
    messages.push(m);
    wake();
  });
  let failed = null;
  worker.on('error', (e) => {
    failed = e;
    wake();
  });
  const next = async () => {
    while (messages.length === 0 && !failed) await new Promise((r) => (wake = r));
    if (failed) throw failed;
    return messages.shift();
  };
  const pinger = await new Session(Number(port)).open();
  const ready = await next();  // the check call has run; the loop waits for the idle phase
  const until = (deadline) => () => performance.now() > deadline;

  await pingSeries(pinger, {count: 50, gapMs: 1});  // warm the connection
  const idle = await pingPaced(pinger, {intervalMs, stop: until(performance.now() + ms)});
  // The loop starts with the check call's session; give it a moment to reach the server.
  worker.postMessage({start: true});
  await sleep(500);
  const heavy = await pingPaced(pinger, {intervalMs, stop: until(performance.now() + ms)});
  worker.postMessage({stop: true});
  const done = await next();
  await worker.terminate();
  await pinger.close();
  const figures = (r) => ({
    pings: r.latencies.length,
    failures: r.failures.length,
    p50: +percentile(r.latencies, 50).toFixed(2),
    p99: +percentile(r.latencies, 99).toFixed(2),
    max: +Math.max(...r.latencies).toFixed(2),
  });
  console.log(JSON.stringify({
    label,
    answer_MB: +(ready.answerBytes / 1e6).toFixed(1),
    idle: figures(idle),
    heavy: figures(heavy),
    get_trace_calls: done.calls,
    get_trace_p50_ms: +done.p50.toFixed(1),
  }));
}

if (isMainThread) {
  await main();
} else {
  await heavyLoop(workerData);
}
