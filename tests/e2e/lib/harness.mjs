// Starts the real tapwire-mcp binary on a loopback port and talks to it over plain HTTP.
// Everything here stays on 127.0.0.1, and every wait is bounded so that a hung server
// fails the test instead of stalling it.
import {spawn} from 'node:child_process';
import {accessSync, constants} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import {setTimeout as sleep} from 'node:timers/promises';

export const VERSION = process.env.TAPWIRE_VERSION || 'v1.8.1';

// The revisions the server serves, newest first, as the 400 text lists them.
export const SERVED_REVISIONS = ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'];

export const CAPABILITIES = {
  logging: {},
  prompts: {listChanged: true},
  resources: {listChanged: true},
  tools: {listChanged: true},
};

export function binaryPath() {
  const bin = process.env.TAPWIRE_BIN;
  if (!bin) {
    throw new Error('TAPWIRE_BIN is not set: point it at the built tapwire-mcp binary');
  }
  accessSync(bin, constants.X_OK);
  return bin;
}

// Asks the kernel for a loopback port that is free right now.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The environment of a server under test: nothing inherited from MCP_* of the caller, both
// stores pointed at loopback ports where nothing listens.
async function serverEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('MCP_')) env[k] = v;
  }
  env.MCP_PROMETHEUS_ADDR = `http://127.0.0.1:${await freePort()}`;
  env.MCP_JAEGER_ADDR = `http://127.0.0.1:${await freePort()}`;
  return {...env, ...extra};
}

// A running (or finished) child process with its stderr collected.
class Child {
  constructor(proc) {
    this.proc = proc;
    this.stderrText = '';
    this.stdoutText = '';
    proc.stderr.setEncoding('utf8');
    proc.stdout.setEncoding('utf8');
    proc.stderr.on('data', (d) => (this.stderrText += d));
    proc.stdout.on('data', (d) => (this.stdoutText += d));
    // 'close' rather than 'exit': it comes after the last of stderr has been read.
    this.exit = new Promise((resolve) => {
      proc.once('close', (code, signal) => resolve({code, signal}));
    });
    this.exited = null;
    this.exit.then((e) => (this.exited = e));
  }

  stderrLines() {
    return this.stderrText.split('\n').filter((l) => l !== '');
  }

  // Waits until stderr holds at least n lines, at most timeoutMs; returns the lines. The log
  // pipe and the listening socket are separate channels, so a line written before listening
  // may still be on its way when the port accepts.
  async waitStderrLines(n, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (this.stderrLines().length < n && Date.now() < deadline) await sleep(20);
    return this.stderrLines();
  }

  // Waits for the process to end by itself, at most timeoutMs.
  async waitExit(timeoutMs) {
    try {
      return await withDeadline(this.exit, timeoutMs, 'process end');
    } catch (e) {
      throw new Error(`${e.message}; stderr:\n${this.stderrText}`);
    }
  }

  async stop() {
    if (this.exited === null) {
      this.proc.kill('SIGKILL');
      await this.exit;
    }
  }
}

// Runs the binary with the given MCP_* settings (MCP_ADDR included) and returns at once.
export async function spawnServer(env) {
  const proc = spawn(binaryPath(), [], {
    env: await serverEnv(env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Child(proc);
}

// Whether something accepts connections on the loopback port.
export async function portAccepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect({host: '127.0.0.1', port});
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

// Starts the binary on a free loopback port and waits until the port accepts connections.
// port: the port to listen on, a free one when not given.
export async function startServer(env = {}, {port = undefined} = {}) {
  port = port ?? await freePort();
  const child = await spawnServer({MCP_ADDR: `127.0.0.1:${port}`, ...env});
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exited !== null) {
      throw new Error(
          `tapwire-mcp exited (${JSON.stringify(child.exited)}) before listening; ` +
              `stderr:\n${child.stderrText}`,
      );
    }
    if (await portAccepts(port)) break;
    if (Date.now() > deadline) {
      await child.stop();
      throw new Error(`tapwire-mcp did not accept on port ${port}; stderr:\n${child.stderrText}`);
    }
    await sleep(50);
  }
  child.port = port;
  child.origin = `http://127.0.0.1:${port}`;
  child.url = `${child.origin}/mcp`;
  return child;
}

// One HTTP request on a fresh connection; the whole body is read, at most timeoutMs.
// Headers are sent as given, Host included, so foreign hosts can be tried.
export function request(
    port, {method = 'GET', path = '/mcp', headers = {}, body, agent = false, timeoutMs = 10000}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      method,
      path,
      headers,
      agent,
      setHost: !Object.keys(headers).some((h) => h.toLowerCase() === 'host'),
    });
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      req.destroy();
      reject(new Error(`${method} ${path}: no complete answer within ${timeoutMs} ms`));
    }, timeoutMs);
    let answered = false;
    req.on('response', (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        clearTimeout(timer);
        if (settled) return;
        settled = true;
        resolve({
          status: res.statusCode,
          headers: res.headers,
          body: Buffer.concat(chunks).toString('utf8'),
          reusedSocket: req.reusedSocket,
        });
      });
      const fail = (e) => {
        clearTimeout(timer);
        if (!settled) {
          settled = true;
          reject(e);
        }
      };
      res.on('error', fail);
      res.on('close', () => fail(new Error(`${method} ${path}: answer cut before its end`)));
    });
    // A server may answer and close before it has read a refused body: the answer counts,
    // and the failed write of the rest does not.
    req.on('error', (e) => {
      if (settled || answered) return;
      clearTimeout(timer);
      settled = true;
      reject(e);
    });
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Splits a complete text/event-stream body into its events' data, parsed as JSON.
export function sseMessages(text) {
  const out = [];
  for (const block of text.split(/\r?\n\r?\n/)) {
    const data = block.split(/\r?\n/)
                     .filter((l) => l.startsWith('data:'))
                     .map((l) => l.slice(5).replace(/^ /, ''));
    if (data.length > 0) out.push(JSON.parse(data.join('\n')));
  }
  return out;
}

export const POST_HEADERS = {
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
};

export function initializeBody(protocolVersion, id = 0) {
  return JSON.stringify({
    jsonrpc: '2.0',
    id,
    method: 'initialize',
    params: {
      protocolVersion,
      capabilities: {},
      clientInfo: {name: 'tapwire-e2e', version: '1.0.0'},
    },
  });
}

// A raw MCP session: initialize, then notifications/initialized. Returns the session id.
export async function openSession(port, protocolVersion = '2025-11-25') {
  const init = await request(port, {
    method: 'POST',
    headers: POST_HEADERS,
    body: initializeBody(protocolVersion),
  });
  if (init.status !== 200) {
    throw new Error(`initialize: HTTP ${init.status}: ${init.body}`);
  }
  const sid = init.headers['mcp-session-id'];
  if (!sid) throw new Error('initialize: no Mcp-Session-Id header');
  const done = await request(port, {
    method: 'POST',
    headers: {...POST_HEADERS, 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': protocolVersion},
    body: JSON.stringify({jsonrpc: '2.0', method: 'notifications/initialized'}),
  });
  if (done.status !== 202) {
    throw new Error(`notifications/initialized: HTTP ${done.status}: ${done.body}`);
  }
  return sid;
}

// Posts one JSON-RPC message on a session; returns the HTTP answer and its SSE messages.
export async function post(port, sid, message, extraHeaders = {}) {
  const headers = {...POST_HEADERS, 'MCP-Protocol-Version': '2025-11-25', ...extraHeaders};
  if (sid !== undefined) headers['Mcp-Session-Id'] = sid;
  const body = typeof message === 'string' ? message : JSON.stringify(message);
  const res = await request(port, {method: 'POST', headers, body});
  const type = res.headers['content-type'] || '';
  res.messages = type.startsWith('text/event-stream') ? sseMessages(res.body) : [];
  return res;
}

export async function deleteSession(port, sid) {
  return request(port, {
    method: 'DELETE',
    headers: {'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-11-25'},
  });
}

// Calls the ping tool on a raw session and returns the tools/call result.
export async function callPing(port, sid, id = 1) {
  const res = await post(port, sid, {
    jsonrpc: '2.0',
    id,
    method: 'tools/call',
    params: {name: 'ping', arguments: {}},
  });
  if (res.status !== 200 || res.messages.length !== 1) {
    throw new Error(`tools/call ping: HTTP ${res.status}: ${res.body}`);
  }
  return res.messages[0].result;
}

// Opens the GET stream of a session and resolves once its headers arrive; "ended" settles
// when the server ends the stream.
export function openStream(port, sid, timeoutMs = 10000) {
  return withDeadline(
      new Promise((resolve, reject) => {
        const req = http.request({
          host: '127.0.0.1',
          port,
          method: 'GET',
          path: '/mcp',
          agent: false,
          headers: {
            Accept: 'text/event-stream',
            'Mcp-Session-Id': sid,
            'MCP-Protocol-Version': '2025-11-25'
          },
        });
        req.on('error', reject);
        req.on('response', (res) => {
          res.on('data', () => {});
          res.on('error', () => {});
          const ended = new Promise((done) => res.once('close', done));
          resolve(
              {status: res.statusCode, headers: res.headers, ended, destroy: () => req.destroy()});
        });
        req.end();
      }),
      timeoutMs,
      'GET stream headers',
  );
}

// Settles like the promise, or fails once ms have passed.
export async function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

// Sends a request whose body the server may refuse before reading it all: the body goes out
// in pieces, writing stops at the first byte of an answer, and a failed write is not an
// error. The answer is parsed from the raw bytes, so an early close cannot hide it.
export function sendLargeBody(port, {headers, body, chunked = false, timeoutMs = 20000}) {
  return withDeadline(
      new Promise((resolve, reject) => {
        const sock = net.connect({host: '127.0.0.1', port});
        const received = [];
        let answered = false;
        sock.on('data', (d) => {
          answered = true;
          received.push(d);
        });
        sock.on('error', () => {});  // a reset after the answer; judged by what was received
        sock.on('close', () => {
          const raw = Buffer.concat(received);
          if (raw.length === 0) {
            reject(new Error('connection closed without an answer'));
            return;
          }
          try {
            resolve(parseResponse(raw));
          } catch (e) {
            reject(e);
          }
        });
        sock.on('connect', async () => {
          const lines = [`POST /mcp HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Connection: close'];
          for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
          lines.push(
              chunked ? 'Transfer-Encoding: chunked' :
                        `Content-Length: ${Buffer.byteLength(body)}`);
          sock.write(lines.join('\r\n') + '\r\n\r\n');
          const data = Buffer.from(body);
          const piece = 64 * 1024;
          for (let at = 0; at < data.length && !answered && !sock.destroyed; at += piece) {
            const part = data.subarray(at, at + piece);
            const framed = chunked ?
                Buffer.concat(
                    [Buffer.from(part.length.toString(16) + '\r\n'), part, Buffer.from('\r\n')]) :
                part;
            if (!sock.write(framed)) {
              await new Promise((r) => {
                sock.once('drain', r);
                sock.once('close', r);
              });
            }
          }
          if (chunked && !answered && !sock.destroyed) sock.write('0\r\n\r\n');
        });
      }),
      timeoutMs,
      'answer to a large body',
  );
}

// Parses one HTTP/1.1 response (Content-Length, chunked, or up to the close).
function parseResponse(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split < 0) throw new Error(`incomplete response: ${raw.toString('latin1').slice(0, 200)}`);
  const [statusLine, ...headerLines] = raw.subarray(0, split).toString('latin1').split('\r\n');
  const headers = {};
  for (const line of headerLines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  let rest = raw.subarray(split + 4);
  if ((headers['transfer-encoding'] ?? '').toLowerCase() === 'chunked') {
    const parts = [];
    for (;;) {
      const eol = rest.indexOf('\r\n');
      const size = eol < 0 ? 0 : parseInt(rest.subarray(0, eol).toString('latin1'), 16);
      if (!size) break;
      parts.push(rest.subarray(eol + 2, eol + 2 + size));
      rest = rest.subarray(eol + 2 + size + 2);
    }
    rest = Buffer.concat(parts);
  } else if (headers['content-length'] !== undefined) {
    rest = rest.subarray(0, Number(headers['content-length']));
  }
  return {status: Number(statusLine.split(' ')[1]), headers, body: rest.toString('utf8')};
}
