// A raw MCP session over keep-alive connections, timed call by call: what the load tests use
// to hold many sessions at once without the SDK client's own overhead in the figures.
import http from 'node:http';
import {performance} from 'node:perf_hooks';
import {setTimeout as sleep} from 'node:timers/promises';

import {initializeBody, POST_HEADERS, request, sseMessages} from './harness.mjs';

const REVISION = '2025-11-25';

export class Session {
  // sockets: how many requests may be under way at once (one connection each).
  constructor(port, {sockets = 1, timeoutMs = 30000} = {}) {
    this.port = port;
    this.timeoutMs = timeoutMs;
    this.agent = new http.Agent({keepAlive: true, maxSockets: sockets});
    this.nextId = 1;
    this.sid = undefined;
  }

  async open() {
    const init = await request(this.port, {
      method: 'POST',
      headers: POST_HEADERS,
      body: initializeBody(REVISION),
      agent: this.agent,
      timeoutMs: this.timeoutMs,
    });
    if (init.status !== 200) throw new Error(`initialize: HTTP ${init.status}: ${init.body}`);
    this.sid = init.headers['mcp-session-id'];
    if (!this.sid) throw new Error('initialize: no Mcp-Session-Id header');
    await this.notify('notifications/initialized');
    return this;
  }

  headers() {
    return {...POST_HEADERS, 'Mcp-Session-Id': this.sid, 'MCP-Protocol-Version': REVISION};
  }

  // Sends one request and waits for its answer. Returns the JSON-RPC message (undefined when
  // the stream ended without one, as for a cancelled request), the HTTP status and the time
  // taken in milliseconds.
  async call(method, params, {id = this.nextId++, timeoutMs = this.timeoutMs} = {}) {
    const body = JSON.stringify({jsonrpc: '2.0', id, method, ...(params ? {params} : {})});
    const started = performance.now();
    const res = await request(this.port, {
      method: 'POST',
      headers: this.headers(),
      body,
      agent: this.agent,
      timeoutMs,
    });
    const ms = performance.now() - started;
    const type = res.headers['content-type'] || '';
    const messages = type.startsWith('text/event-stream') ? sseMessages(res.body) : [];
    return {status: res.status, message: messages.find((m) => m.id === id), ms, body: res.body};
  }

  tool(name, args, options) {
    return this.call('tools/call', {name, arguments: args}, options);
  }

  async notify(method, params) {
    const res = await request(this.port, {
      method: 'POST',
      headers: this.headers(),
      body: JSON.stringify({jsonrpc: '2.0', method, ...(params ? {params} : {})}),
      agent: this.agent,
      timeoutMs: this.timeoutMs,
    });
    if (res.status !== 202) throw new Error(`${method}: HTTP ${res.status}: ${res.body}`);
  }

  // Ends the session and closes its connections; failures do not matter any more.
  async close() {
    if (this.sid !== undefined) {
      await request(this.port, {
        method: 'DELETE',
        headers: {'Mcp-Session-Id': this.sid, 'MCP-Protocol-Version': REVISION},
        agent: this.agent,
        timeoutMs: 5000,
      }).catch(() => {});
      this.sid = undefined;
    }
    this.agent.destroy();
  }
}

// The text of a tool result's first content block.
export function resultText(message) {
  return message?.result?.content?.[0]?.text ?? '';
}

// Protocol pings one after another on one session until stop() says so (or count is
// reached); returns the latencies and the failures.
export async function pingSeries(session, {count = Infinity, gapMs, stop = () => false}) {
  const latencies = [];
  const failures = [];
  for (let i = 0; i < count && !stop(); i++) {
    try {
      const res = await session.call('ping', undefined, {timeoutMs: 5000});
      if (res.status !== 200 || !res.message || res.message.error ||
          JSON.stringify(res.message.result) !== '{}') {
        failures.push(`HTTP ${res.status}: ${res.body.slice(0, 200)}`);
      } else {
        latencies.push(res.ms);
      }
    } catch (e) {
      failures.push(e.message);
    }
    await sleep(gapMs);
  }
  return {latencies, failures};
}

// Percentile of a list of numbers (nearest rank).
export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[rank];
}
