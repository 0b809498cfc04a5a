// What an operator runs the server with: the bearer token in front of /mcp (through the SDK
// client and raw requests), /healthz and /readyz, /metrics, headers sent to the stores, and
// the start-up refusals of settings that cannot be served.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {freePort, POST_HEADERS, initializeBody, request, spawnServer, startServer} from
    './lib/harness.mjs';

const TOKEN = 'e2e-t0ken-Zq8';

// A Prometheus stand-in on loopback that records the headers of every request.
async function fakePrometheus() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({url: req.url, headers: req.headers});
    const path = req.url.split('?')[0];
    res.setHeader('Content-Type', 'application/json');
    if (path === '/-/ready') return res.end('Prometheus Server is Ready.\n');
    if (path === '/api/v1/query') {
      return res.end(JSON.stringify({
        status: 'success',
        data: {resultType: 'vector', result: [{metric: {job: 'x'}, value: [1700000000, '1']}]},
      }));
    }
    res.statusCode = 404;
    res.end('{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function sdkClient(url, headers) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {requestInit: {headers}});
  const client = new Client({name: 'tapwire-e2e-ops', version: '1.0.0'});
  await client.connect(transport);
  return client;
}

describe('tapwire-mcp operations', () => {
  let server;
  let prom;
  before(async () => {
    prom = await fakePrometheus();
    server = await startServer({
      MCP_AUTH_TOKEN: TOKEN,
      MCP_PROMETHEUS_ADDR: prom.url,
      MCP_JAEGER_ADDR: '',
      MCP_PROMETHEUS_HEADERS: JSON.stringify({'X-Scope-OrgID': 'acme', 'Authorization': 'Bearer p'}),
    });
  });
  after(async () => {
    await server?.stop();
    await prom?.close();
  });

  test('the SDK client with the token is served; without it gets 401', async () => {
    const client = await sdkClient(server.url, {Authorization: `Bearer ${TOKEN}`});
    const got = await client.callTool({name: 'ping', arguments: {}});
    assert.deepEqual(got.structuredContent, {pong: true});
    await client.close();
    await assert.rejects(sdkClient(server.url, {}), /401/);
    await assert.rejects(sdkClient(server.url, {Authorization: 'Bearer wrong'}), /401/);
  });

  test('every method on /mcp needs the token, and refusals are not logged', async () => {
    const before = server.stderrLines().length;
    const cases = [
      {auth: undefined, challenge: 'Bearer'},
      {auth: '', challenge: 'Bearer'},
      {auth: `Basic ${Buffer.from(`u:${TOKEN}`).toString('base64')}`, challenge: 'Bearer'},
      {auth: TOKEN, challenge: 'Bearer'},
      {auth: `Bearer ${TOKEN}x`, challenge: 'Bearer error="invalid_token"'},
      {auth: `Bearer ${TOKEN.toLowerCase()}`, challenge: 'Bearer error="invalid_token"'},
    ];
    for (const c of cases) {
      for (const method of ['POST', 'GET', 'DELETE']) {
        const headers = {...POST_HEADERS, 'Mcp-Session-Id': 'x'};
        if (c.auth !== undefined) headers.Authorization = c.auth;
        const res = await request(server.port, {
          method,
          headers,
          body: method === 'POST' ? initializeBody('2025-11-25') : undefined,
        });
        const what = `${method} ${c.auth}`;
        assert.equal(res.status, 401, what);
        assert.equal(res.headers['www-authenticate'], c.challenge, what);
        assert.ok(!res.headers['mcp-session-id'], what);
      }
    }
    const res = await request(server.port, {
      method: 'POST',
      headers: {...POST_HEADERS, Authorization: `bearer ${TOKEN}`},
      body: initializeBody('2025-11-25'),
    });
    assert.equal(res.status, 200);
    assert.equal(server.stderrLines().length, before, server.stderrText);
  });

  test('health, readiness and metrics stay open; the store gets its headers', async () => {
    const health = await request(server.port, {path: '/healthz'});
    assert.equal(health.status, 200);
    assert.equal(health.body, 'ok\n');
    const ready = await request(server.port, {path: '/readyz'});
    assert.equal(ready.status, 200);
    assert.equal(ready.body, 'prometheus: ok\n');

    const client = await sdkClient(server.url, {Authorization: `Bearer ${TOKEN}`});
    const got = await client.callTool({name: 'query_metrics', arguments: {query: 'up'}});
    assert.ok(!got.isError, JSON.stringify(got));
    await client.close();
    assert.ok(prom.seen.length >= 2);
    for (const r of prom.seen) {
      assert.equal(r.headers['x-scope-orgid'], 'acme', r.url);
      assert.equal(r.headers.authorization, 'Bearer p', r.url);
    }

    const metrics = await request(server.port, {path: '/metrics'});
    assert.equal(metrics.status, 200);
    assert.match(metrics.headers['content-type'], /^text\/plain; version=0\.0\.4/);
    for (const line of [
           /^tapwire_mcp_tool_calls_total\{outcome="ok",tool="query_metrics"\} 1$/m,
           /^tapwire_mcp_tool_calls_total\{outcome="ok",tool="ping"\} [1-9]/m,
           /^tapwire_mcp_store_requests_total\{endpoint="\/api\/v1\/query",outcome="ok",store="prometheus"\} 1$/m,
           /^tapwire_mcp_http_responses_total\{code="401",route="\/mcp"\} [1-9]/m,
           /^tapwire_mcp_sessions [0-9]/m,
           /^tapwire_mcp_calls_in_flight 0$/m,
           /^tapwire_mcp_build_info\{version="[^"]+"\} 1$/m,
           /^process_resident_memory_bytes [1-9]/m,
           /^process_open_fds [1-9]/m,
         ]) {
      assert.match(metrics.body, line);
    }
  });

  test('a session that idled out is not counted by the next scrape', async () => {
    const short = await startServer({MCP_SESSION_IDLE: '1s'});
    try {
      const res = await request(short.port, {
        method: 'POST',
        headers: POST_HEADERS,
        body: initializeBody('2025-11-25'),
      });
      assert.equal(res.status, 200);
      const sessions = async () =>
          /^tapwire_mcp_sessions (\d+)$/m.exec((await request(short.port, {path: '/metrics'})).body)[1];
      assert.equal(await sessions(), '1');
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal(await sessions(), '0');
    } finally {
      await short.stop();
    }
  });

  test('MCP_AUTH_METRICS=true puts /metrics behind the token too', async () => {
    const guarded = await startServer({MCP_AUTH_TOKEN: TOKEN, MCP_AUTH_METRICS: 'true'});
    try {
      assert.equal((await request(guarded.port, {path: '/metrics'})).status, 401);
      const ok = await request(
          guarded.port, {path: '/metrics', headers: {Authorization: `Bearer ${TOKEN}`}});
      assert.equal(ok.status, 200);
      assert.equal((await request(guarded.port, {path: '/healthz'})).status, 200);
      // Nothing listens at the stores' addresses; only the token's holders learn why.
      const ready = await request(guarded.port, {path: '/readyz'});
      assert.equal(ready.status, 503);
      assert.equal(ready.body, 'prometheus: not ready\njaeger: not ready\n');
      const told = await request(
          guarded.port, {path: '/readyz', headers: {Authorization: `Bearer ${TOKEN}`}});
      assert.equal(told.status, 503);
      assert.match(told.body, /^prometheus: Get ".*connection refused\njaeger: Get ".*\n$/);
    } finally {
      await guarded.stop();
    }
  });
});

describe('tapwire-mcp start-up refusals', () => {
  test('settings that cannot be served end the process with status 1 and one ERROR line',
       async () => {
         const secret = 'Bearer do-not-log-me';
         // Credential files of every kind a wrong path can name: none may hang or abort.
         const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwire-ops-'));
         const fifo = path.join(dir, 'fifo');
         execFileSync('mkfifo', [fifo]);
         const huge = path.join(dir, 'huge.json');
         fs.writeFileSync(huge, `{"X-Pad": "${'p'.repeat(70000)}"}`);
         const spaced = path.join(dir, 'spaced');
         fs.writeFileSync(spaced, 'two words\n');
         const cases = [
           {env: {MCP_AUTH_TOKEN_FILE: dir}, err: /MCP_AUTH_TOKEN_FILE.* is not a regular file/},
           {env: {MCP_AUTH_TOKEN_FILE: fifo}, err: /is not a regular file/},
           {env: {MCP_AUTH_TOKEN_FILE: '/dev/zero'}, err: /is not a regular file/},
           {env: {MCP_AUTH_TOKEN_FILE: spaced}, err: /token holds a space/},
           {
             env: {MCP_PROMETHEUS_HEADERS_FILE: dir},
             err: /MCP_PROMETHEUS_HEADERS_FILE: .* is not a regular file/,
           },
           {env: {MCP_JAEGER_HEADERS_FILE: '/dev/zero'}, err: /is not a regular file/},
           {env: {MCP_JAEGER_HEADERS_FILE: huge}, err: /is larger than 65536 bytes/},
           {
             env: {MCP_AUTH_TOKEN: TOKEN, MCP_AUTH_TOKEN_FILE: '/etc/hostname'},
             err: /MCP_AUTH_TOKEN and MCP_AUTH_TOKEN_FILE are both set/,
           },
           {env: {MCP_AUTH_TOKEN: ''}, err: /MCP_AUTH_TOKEN is empty/},
           {env: {MCP_AUTH_TOKEN_FILE: '/nonexistent/token'}, err: /\/nonexistent\/token/},
           {
             env: {MCP_PROMETHEUS_HEADERS: JSON.stringify({Authorization: `${secret}\r\nHost: x`})},
             err: /MCP_PROMETHEUS_HEADERS: header \\"Authorization\\": value holds CR, LF or NUL/,
           },
           {env: {MCP_JAEGER_HEADERS: secret}, err: /MCP_JAEGER_HEADERS: not valid JSON/},
           {
             env: {MCP_JAEGER_HEADERS: JSON.stringify({'Content-Length': secret})},
             err: /is set by the client itself/,
           },
         ];
         for (const c of cases) {
           const port = await freePort();
           const child = await spawnServer({MCP_ADDR: `127.0.0.1:${port}`, ...c.env});
           try {
             const {code} = await child.waitExit(20000);
             const what = JSON.stringify(c.env);
             assert.equal(code, 1, what);
             const lines = child.stderrLines();
             assert.equal(lines.length, 1, `${what}: ${child.stderrText}`);
             assert.match(lines[0], /level=ERROR/, what);
             assert.match(lines[0], c.err, what);
             assert.ok(!child.stderrText.includes('do-not-log-me'), child.stderrText);
           } finally {
             await child.stop();
           }
         }
         fs.rmSync(dir, {recursive: true, force: true});
       });

  test('a log reader that goes away does not end the server', async () => {
    // The token file's rotation writes an INFO line after stderr's reader is gone.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwire-ops-'));
    const file = path.join(dir, 'token');
    fs.writeFileSync(file, 'first\n');
    const server = await startServer({MCP_AUTH_TOKEN_FILE: file});
    try {
      server.proc.stderr.destroy();
      fs.writeFileSync(`${file}.new`, 'second\n');
      fs.renameSync(`${file}.new`, file);
      await new Promise((resolve) => setTimeout(resolve, 2500));
      const res = await request(server.port, {path: '/healthz'});
      assert.equal(res.status, 200);
      assert.equal(server.exited, null);
    } finally {
      await server.stop();
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });

  test('listening beyond loopback without a token warns once', async () => {
    const port = await freePort();
    const child = await spawnServer({MCP_ADDR: `:${port}`});
    try {
      const lines = await child.waitStderrLines(2);
      const warnings = lines.filter((l) => l.includes('level=WARN'));
      assert.equal(warnings.length, 1, child.stderrText);
      assert.match(warnings[0], /without MCP_AUTH_TOKEN or MCP_AUTH_TOKEN_FILE/);
    } finally {
      await child.stop();
    }
  });
});
