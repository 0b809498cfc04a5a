// HTTP-level rules of the binary, checked with raw requests: routing, the manifest, the
// guards in front of /mcp, the JSON-RPC framing refusals, sessions and the header time limit.
// The server must survive all of it.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import {after, before, describe, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';

import * as harness from './lib/harness.mjs';

const {
  callPing,
  CAPABILITIES,
  deleteSession,
  initializeBody,
  openSession,
  openStream,
  post,
  POST_HEADERS,
  request,
  sendLargeBody,
  SERVED_REVISIONS,
  sseMessages,
  startServer,
  VERSION,
  withDeadline,
} = harness;

const UNSUPPORTED_VERSION = 'Bad Request: Unsupported protocol version (supported versions: ' +
    '2026-07-28,2025-11-25,2025-06-18,2025-03-26,2024-11-05)';
const BODY_LIMIT = 4194304;

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The manifest byte for byte; only the registry host is a build setting.
const registryHost = process.env.TAPWIRE_REGISTRY_HOST;
const MANIFEST = new RegExp(
    '^' +
        escapeRegExp(
            [
              '{',
              '  "name": "tapwire",',
              '  "owner": {"name": "Korvel"},',
              '  "plugins": [',
              '    {',
              '      "name": "skills",',
              '      "description": "VoIP call quality and fraud analysis for Claude Code",',
              '      "source": {',
              '        "source": "npm",',
              '        "package": "@korvel/tapwire",',
              '        "registry": "https://HOST/api/packages/korvel/npm/"',
              '      }',
              '    }',
              '  ]',
              '}',
            ].join('\n'),
            )
            .replace(
                'HOST', registryHost ? escapeRegExp(registryHost) : '[A-Za-z0-9.-]+(:[0-9]+)?') +
        '$',
);

describe('tapwire-mcp over raw HTTP', () => {
  let server;
  let port;
  let sid;  // one live session, opened with 2025-11-25
  before(async () => {
    server = await startServer();
    port = server.port;
    sid = await openSession(port);
  });
  after(async () => {
    await server?.stop();
  });

  test('/marketplace.json answers the manifest to every method', async () => {
    const cases = [
      {method: 'GET'},
      {method: 'POST', body: '{"ignored": true}', headers: {'Content-Type': 'text/plain'}},
      {method: 'HEAD'},
      // The Host guard belongs to /mcp alone.
      {method: 'GET', headers: {Host: 'evil.example.com'}},
      {method: 'GET', path: '/marketplace.json?x=1'},
    ];
    for (const c of cases) {
      const what = `${c.method} ${JSON.stringify(c.headers ?? {})} ${c.path ?? ''}`;
      const res = await request(port, {path: '/marketplace.json', ...c});
      assert.equal(res.status, 200, what);
      assert.equal(res.headers['content-type'], 'application/json', what);
      assert.equal(res.headers['cache-control'], 'public, max-age=3600', what);
      if (c.method === 'HEAD') {
        assert.equal(res.body, '', what);
        continue;
      }
      assert.match(res.body, MANIFEST, what);
      assert.equal(JSON.parse(res.body).owner.name, 'Korvel', what);
    }
  });

  test('paths other than /mcp and /marketplace.json are 404', async () => {
    const cases = [
      ['GET', '/mcp/'],
      ['POST', '/mcp/'],
      ['GET', '/'],
      ['GET', '/marketplace.json/'],
      ['GET', '/MCP'],
      ['GET', '/mcpx'],
    ];
    for (const [method, path] of cases) {
      const res = await request(
          port, {method, path, headers: POST_HEADERS, body: method === 'POST' ? '{}' : undefined});
      assert.equal(res.status, 404, `${method} ${path}`);
    }
  });

  test('other methods on /mcp are 405 with Allow', async () => {
    for (const method of ['PUT', 'OPTIONS', 'PATCH']) {
      const res = await request(port, {method, headers: {'Mcp-Session-Id': sid}});
      assert.equal(res.status, 405, method);
      assert.equal(res.headers.allow, 'GET, POST, DELETE', method);
    }
  });

  test('a foreign Host header is refused on /mcp', async () => {
    const cases = [
      {host: 'evil.example.com', method: 'POST', body: initializeBody('2025-11-25')},
      {host: 'evil.example.com:8090', method: 'POST', body: initializeBody('2025-11-25')},
      {host: 'evil.example.com', method: 'GET', sid},
      {host: '127.0.0.1.evil.example.com', method: 'POST', body: initializeBody('2025-11-25')},
    ];
    for (const c of cases) {
      const headers = {...POST_HEADERS, Host: c.host};
      if (c.sid) headers['Mcp-Session-Id'] = c.sid;
      const res = await request(port, {method: c.method, headers, body: c.body});
      assert.equal(res.status, 403, c.host);
      assert.equal(
          res.body.trim(), `Forbidden: invalid Host header ${JSON.stringify(c.host)}`, c.host);
      assert.equal(res.headers['mcp-session-id'], undefined, c.host);
    }
  });

  test('loopback Host headers are served', async () => {
    for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, 'localhost', `[::1]:${port}`]) {
      const res = await request(port, {
        method: 'POST',
        headers: {...POST_HEADERS, Host: host},
        body: initializeBody('2025-11-25'),
      });
      assert.equal(res.status, 200, `${host}: ${res.body}`);
      await deleteSession(port, res.headers['mcp-session-id']);
    }
  });

  test('bodies over 4 MiB are refused with 413', async () => {
    const exact = initializeBody('2025-11-25');
    const cases = [
      {what: '5 MiB', body: 'x'.repeat(5 * 1024 * 1024), want: 413},
      {what: 'one byte over', body: exact + ' '.repeat(BODY_LIMIT + 1 - exact.length), want: 413},
      {what: 'exactly the limit', body: exact + ' '.repeat(BODY_LIMIT - exact.length), want: 200},
      {
        what: '5 MiB chunked',
        body: 'x'.repeat(5 * 1024 * 1024),
        chunked: true,
        want: 413,
      },
    ];
    for (const c of cases) {
      const res =
          await sendLargeBody(port, {headers: POST_HEADERS, body: c.body, chunked: c.chunked});
      assert.equal(res.status, c.want, `${c.what}: ${res.body.slice(0, 200)}`);
      if (c.want === 413) {
        assert.equal(res.body.trim(), `request body exceeds ${BODY_LIMIT} bytes`, c.what);
      } else {
        assert.deepEqual(
            sseMessages(res.body).map((m) => m.result?.serverInfo?.name), ['tapwire-mcp'], c.what);
        await deleteSession(port, res.headers['mcp-session-id']);
      }
    }
  });

  test('unsupported protocol revisions are refused with 400', async () => {
    const cases = [
      {version: '2024-10-07', text: UNSUPPORTED_VERSION},
      {version: '2025-01-01', text: UNSUPPORTED_VERSION},
      {version: '2026-07-28'},  // served only by stateless transports
    ];
    for (const c of cases) {
      for (const onSession of [false, true]) {
        const what = `${c.version} ${onSession ? 'on a session' : 'on initialize'}`;
        const res = onSession ? await post(
                                    port, sid, {jsonrpc: '2.0', id: 1, method: 'tools/list'},
                                    {'MCP-Protocol-Version': c.version}) :
                                await request(port, {
                                  method: 'POST',
                                  headers: {...POST_HEADERS, 'MCP-Protocol-Version': c.version},
                                  body: initializeBody('2025-11-25'),
                                });
        assert.equal(res.status, 400, what);
        if (c.text) assert.equal(res.body.trim(), c.text, what);
        assert.equal(res.headers['mcp-session-id'], undefined, what);
      }
    }
  });

  test('any served revision is accepted on a session, whatever was negotiated', async () => {
    for (const version of SERVED_REVISIONS) {
      const res = await post(
          port, sid, {jsonrpc: '2.0', id: 2, method: 'ping'}, {'MCP-Protocol-Version': version});
      assert.equal(res.status, 200, version);
      assert.deepEqual(res.messages, [{jsonrpc: '2.0', id: 2, result: {}}], version);
    }
    // No header at all is accepted too.
    const res = await request(port, {
      method: 'POST',
      headers: {...POST_HEADERS, 'Mcp-Session-Id': sid},
      body: JSON.stringify({jsonrpc: '2.0', id: 3, method: 'ping'}),
    });
    assert.equal(res.status, 200);
    assert.deepEqual(sseMessages(res.body), [{jsonrpc: '2.0', id: 3, result: {}}]);
  });

  test('bodies that are not JSON-RPC messages are refused with 400', async () => {
    const cases = [
      {body: '{"jsonrpc":"2.0","id":1,"method":', code: -32700},
      {body: 'not json', code: -32700},
      {body: '', code: -32700},
      {body: '{"jsonrpc":"1.0","id":1,"method":"ping"}', code: -32600},
      {body: '{"id":1,"method":"ping"}', code: -32600},
      {body: '{"jsonrpc":"2.0","id":1,"method":5}', code: -32600},
      {body: '{"jsonrpc":"2.0","id":null,"method":"ping"}', code: -32600},
      {body: '{"jsonrpc":"2.0","id":1.5,"method":"ping"}', code: -32600},
      {body: '{"jsonrpc":"2.0","id":{},"method":"ping"}', code: -32600},
      {body: '{"jsonrpc":"2.0"}', code: -32600},
      {body: '5', code: -32600},
      {body: '[]', code: -32600},
    ];
    for (const c of cases) {
      const res = await post(port, sid, c.body);
      assert.equal(res.status, 400, c.body);
      assert.match(res.headers['content-type'] ?? '', /^application\/json/, c.body);
      const msg = JSON.parse(res.body);
      assert.equal(msg.jsonrpc, '2.0', c.body);
      assert.equal(msg.id, null, c.body);
      assert.equal(msg.error.code, c.code, `${c.body}: ${res.body}`);
      assert.equal(typeof msg.error.message, 'string', c.body);
    }
  });

  test('wrong Accept or Content-Type is refused', async () => {
    const ping = JSON.stringify({jsonrpc: '2.0', id: 4, method: 'ping'});
    const cases = [
      {
        method: 'POST',
        headers: {Accept: 'application/json', 'Content-Type': 'application/json'},
        want: 406
      },
      {
        method: 'POST',
        headers: {Accept: 'text/event-stream', 'Content-Type': 'application/json'},
        want: 406
      },
      {
        method: 'POST',
        headers: {Accept: 'text/html', 'Content-Type': 'application/json'},
        want: 406
      },
      {method: 'POST', headers: {...POST_HEADERS, 'Content-Type': 'text/plain'}, want: 415},
      {
        method: 'POST',
        headers: {...POST_HEADERS, 'Content-Type': 'application/x-www-form-urlencoded'},
        want: 415
      },
      {
        method: 'POST',
        headers: {...POST_HEADERS, 'Content-Type': 'application/json; charset=utf-8'},
        want: 200
      },
      {method: 'GET', headers: {Accept: 'application/json'}, want: 406},
    ];
    for (const c of cases) {
      const what = `${c.method} ${JSON.stringify(c.headers)}`;
      const headers = {...c.headers, 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-11-25'};
      const res = await request(
          port, {method: c.method, headers, body: c.method === 'POST' ? ping : undefined});
      assert.equal(res.status, c.want, `${what}: ${res.body}`);
    }
  });

  test('requests need a live session', async () => {
    const list = JSON.stringify({jsonrpc: '2.0', id: 5, method: 'tools/list'});
    const cases = [
      {method: 'POST', body: list, session: undefined, want: 400},
      {method: 'GET', session: undefined, want: 400},
      {method: 'DELETE', session: undefined, want: 400},
      {method: 'POST', body: list, session: 'no-such-session', want: 404},
      {method: 'GET', session: 'no-such-session', want: 404},
      {method: 'DELETE', session: 'no-such-session', want: 404},
      // A second initialize on a live session does not replace it.
      {method: 'POST', body: initializeBody('2025-11-25', 9), session: 'live', want: 400},
    ];
    for (const c of cases) {
      const headers = {
        ...POST_HEADERS,
        Accept: c.method === 'GET' ? 'text/event-stream' : POST_HEADERS.Accept
      };
      if (c.session !== undefined)
        headers['Mcp-Session-Id'] = c.session === 'live' ? sid : c.session;
      const res = await request(port, {method: c.method, headers, body: c.body});
      assert.equal(res.status, c.want, `${c.method} session=${c.session}: ${res.body}`);
    }
    assert.deepEqual(
        await callPing(port, sid),
        {content: [{type: 'text', text: '{"pong":true}'}], structuredContent: {pong: true}});
  });

  test('notification-only and response-only POSTs get 202', async () => {
    const bodies = [
      {jsonrpc: '2.0', method: 'notifications/initialized'},
      {jsonrpc: '2.0', method: 'notifications/cancelled', params: {requestId: 12345}},
      {jsonrpc: '2.0', method: 'notifications/no-such-thing', params: {x: 1}},
      {jsonrpc: '2.0', id: 77, result: {}},
    ];
    for (const body of bodies) {
      const res = await post(port, sid, body);
      assert.equal(res.status, 202, JSON.stringify(body));
      assert.equal(res.body, '', JSON.stringify(body));
    }
  });

  test('initialize negotiates the revision and opens a session', async () => {
    const cases = [
      ...SERVED_REVISIONS.map((v) => ({asked: v, want: v})),
      {asked: '2024-10-07', want: '2025-11-25'},
      {asked: '2026-07-28', want: '2025-11-25'},
      {asked: '2099-01-01', want: '2025-11-25'},
      {asked: '', want: '2025-11-25'},
    ];
    for (const [i, c] of cases.entries()) {
      const id = i % 2 === 0 ? i : `init-${i}`;  // ids come back with their JSON type, 0 included
      const res = await request(
          port, {method: 'POST', headers: POST_HEADERS, body: initializeBody(c.asked, id)});
      assert.equal(res.status, 200, c.asked);
      assert.match(res.headers['content-type'] ?? '', /^text\/event-stream/, c.asked);
      const session = res.headers['mcp-session-id'];
      assert.match(session ?? '', /^[\x21-\x7e]{16,}$/, c.asked);
      assert.notEqual(session, sid);
      // Nothing is stored for resumption, so events carry no ids for a client to resume from.
      assert.doesNotMatch(res.body, /^(id|retry):/m, c.asked);
      assert.deepEqual(
          sseMessages(res.body),
          [
            {
              jsonrpc: '2.0',
              id,
              result: {
                protocolVersion: c.want,
                capabilities: CAPABILITIES,
                serverInfo: {name: 'tapwire-mcp', version: VERSION}
              },
            },
          ],
          c.asked,
      );
      const del = await deleteSession(port, session);
      assert.ok(del.status >= 200 && del.status < 300, `DELETE: ${del.status}`);
    }
  });

  test('ping arguments must be an empty object, or absent', async () => {
    const prefix = 'validating "arguments": validating root: ';
    const cases = [
      {args: [], refused: true},
      {args: 'x', refused: true},
      {args: 5, refused: true},
      {args: {a: 1, b: 2}, refused: true},
      {args: {}, refused: false},
      {args: undefined, refused: false},
    ];
    for (const [i, c] of cases.entries()) {
      const what = JSON.stringify(c.args);
      const params = c.args === undefined ? {name: 'ping'} : {name: 'ping', arguments: c.args};
      const res = await post(port, sid, {jsonrpc: '2.0', id: i, method: 'tools/call', params});
      assert.equal(res.status, 200, what);
      const [msg] = res.messages;
      assert.equal(msg.id, i, what);
      if (!c.refused) {
        assert.deepEqual(
            msg.result, {
              content: [{type: 'text', text: '{"pong":true}'}],
              structuredContent: {pong: true},
            },
            what);
        continue;
      }
      assert.equal(msg.result.isError, true, `${what}: ${res.body}`);
      assert.equal(msg.result.structuredContent, undefined, what);
      assert.equal(msg.result.content.length, 1, what);
      assert.ok(
          msg.result.content[0].text.startsWith(prefix), `${what}: ${msg.result.content[0].text}`);
    }
  });

  test('in-band errors for methods the server does not offer', async () => {
    for (const method of ['completion/complete', 'resources/subscribe', 'no/such/method']) {
      const res = await post(port, sid, {jsonrpc: '2.0', id: 'x', method, params: {}});
      assert.equal(res.status, 200, method);
      assert.equal(res.messages.length, 1, method);
      assert.equal(res.messages[0].id, 'x', method);
      assert.equal(res.messages[0].error?.code, -32601, `${method}: ${res.body}`);
    }
  });

  test('the GET stream stays open and ends with its session', async () => {
    const session = await openSession(port);
    const stream = await openStream(port, session);
    try {
      assert.equal(stream.status, 200);
      assert.match(stream.headers['content-type'] ?? '', /^text\/event-stream/);
      const del = await deleteSession(port, session);
      assert.ok(del.status >= 200 && del.status < 300, `DELETE: ${del.status}`);
      await withDeadline(stream.ended, 5000, 'GET stream still open after DELETE');
      const again = await post(port, session, {jsonrpc: '2.0', id: 1, method: 'ping'});
      assert.equal(again.status, 404);
    } finally {
      stream.destroy();
    }
  });

  test('a connection carries one request after another', async () => {
    const agent = new http.Agent({keepAlive: true, maxSockets: 1});
    try {
      const answers = [];
      for (let id = 0; id < 3; id++) {
        answers.push(await request(port, {
          method: 'POST',
          headers: {...POST_HEADERS, 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-11-25'},
          body: JSON.stringify({jsonrpc: '2.0', id, method: 'ping'}),
          agent,
        }));
      }
      answers.push(await request(port, {path: '/marketplace.json', agent}));
      assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 200]);
      assert.deepEqual(answers.map((a) => a.reusedSocket), [false, true, true, true]);
    } finally {
      agent.destroy();
    }
  });

  test('request headers over the size limit are refused', async () => {
    const res =
        await request(port, {path: '/marketplace.json', headers: {'X-Big': 'x'.repeat(2 << 20)}});
    assert.ok(res.status >= 400 && res.status < 500, `status ${res.status}`);
  });

  test('a client that stops mid-headers is cut off while others are served', async () => {
    const slow = net.connect({host: '127.0.0.1', port});
    await new Promise((resolve, reject) => {
      slow.once('connect', resolve);
      slow.once('error', reject);
    });
    const closed = new Promise((resolve) => slow.once('close', resolve));
    slow.on('error', () => {});
    slow.on('data', () => {});
    slow.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n');
    try {
      // Served while the slow one hangs.
      const manifest = await request(port, {path: '/marketplace.json'});
      assert.equal(manifest.status, 200);
      assert.deepEqual((await callPing(port, sid, 21)).structuredContent, {pong: true});
      // The header time limit is 10 s; allow some slack, then give up.
      await withDeadline(closed, 15000, 'half-sent request still connected');
    } finally {
      slow.destroy();
    }
  });

  test('the process survived and logged nothing per request', async () => {
    let pong;
    try {
      pong = await callPing(port, sid, 99);
    } catch (e) {
      await server.waitExit(1000).catch(() => {});
      throw new Error(
          `ping failed (${e.message}); exit: ${JSON.stringify(server.exited)}; ` +
          `stderr:\n${server.stderrText}`);
    }
    assert.deepEqual(pong.structuredContent, {pong: true});
    assert.equal(server.exited, null, `server exited: ${server.stderrText}`);
    const lines = server.stderrLines();
    assert.equal(lines.length, 1, `stderr:\n${server.stderrText}`);
    assert.match(lines[0], /msg="tapwire-mcp starting"/);
  });
});

describe('tapwire-mcp session limits', () => {
  let server;
  let port;
  before(async () => {
    server = await startServer({MCP_MAX_SESSIONS: '2', MCP_SESSION_IDLE: '3s'});
    port = server.port;
  });
  after(async () => {
    await server?.stop();
  });

  const pingStatus = async (sid) =>
      (await post(port, sid, {jsonrpc: '2.0', id: 1, method: 'ping'})).status;

  test('at the cap the longest-idle session makes room; idle ones end', async () => {
    const a = await openSession(port);
    const b = await openSession(port);
    assert.equal(await pingStatus(a), 200);  // b is now the longest idle
    const c = await openSession(port);
    assert.equal(await pingStatus(b), 404);
    assert.equal(await pingStatus(a), 200);
    assert.equal(await pingStatus(c), 200);

    await sleep(3500);
    for (const sid of [a, c]) assert.equal(await pingStatus(sid), 404);
    assert.equal((await deleteSession(port, a)).status, 404);
    assert.equal(await pingStatus(await openSession(port)), 200);
  });
});
