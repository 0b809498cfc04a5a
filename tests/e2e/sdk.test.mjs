// Whole MCP sessions driven by the official TypeScript SDK client, the client that Claude Code
// and the MCP Inspector are built on. Other tools, resources and prompts may be registered
// next to ping: the checks look for what must be there, not for a fixed list.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import {after, before, describe, test} from 'node:test';

import {CAPABILITIES, post, startServer, VERSION, withDeadline} from './lib/harness.mjs';

// Records every HTTP exchange the client makes, so the GET stream it opens after the
// handshake can be checked too.
function recordingFetch() {
  const calls = [];
  let onGet;
  const getSeen = new Promise((resolve) => (onGet = resolve));
  const fetchFn = async (url, init) => {
    const res = await fetch(url, init);
    const entry = {
      method: init?.method ?? 'GET',
      status: res.status,
      type: res.headers.get('content-type')
    };
    calls.push(entry);
    if (entry.method === 'GET') onGet(entry);
    return res;
  };
  return {calls, getSeen, fetchFn};
}

async function connect(url) {
  const rec = recordingFetch();
  const transport = new StreamableHTTPClientTransport(new URL(url), {fetch: rec.fetchFn});
  const client = new Client({name: 'tapwire-e2e', version: '1.0.0'});
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  return {client, transport, rec, errors};
}

const PING_INPUT_KEYS = new Set(['type', 'properties', 'required', 'additionalProperties']);

// The ping input schema must accept the empty object and nothing else.
function assertEmptyObjectSchema(schema) {
  assert.equal(schema.type, 'object');
  for (const key of Object.keys(schema)) {
    assert.ok(PING_INPUT_KEYS.has(key), `unexpected member ${key} in ${JSON.stringify(schema)}`);
  }
  if ('properties' in schema) assert.deepEqual(schema.properties, {});
  if ('required' in schema) assert.deepEqual(schema.required, []);
  assert.equal(schema.additionalProperties, false);
}

function assertSorted(names, what) {
  const sorted = [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  assert.deepEqual(names, sorted, `${what} not in ascending order`);
}

describe('tapwire-mcp with the SDK client', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  test('one session from handshake to DELETE', async (t) => {
    const {client, transport, rec, errors} = await connect(server.url);
    try {
      await t.test('handshake', async () => {
        assert.deepEqual(client.getServerVersion(), {name: 'tapwire-mcp', version: VERSION});
        assert.deepEqual(client.getServerCapabilities(), CAPABILITIES);
        assert.equal(client.getInstructions(), undefined);
        assert.equal(transport.protocolVersion, '2025-11-25');
        assert.match(transport.sessionId ?? '', /^[\x21-\x7e]{16,}$/);
        // After the 202 for notifications/initialized the client opens its GET stream.
        const get = await withDeadline(rec.getSeen, 5000, 'GET stream');
        assert.equal(get.status, 200);
        assert.match(get.type ?? '', /^text\/event-stream/);
        const [init, initialized] = rec.calls;
        assert.equal(init.method, 'POST');
        assert.equal(init.status, 200);
        assert.match(init.type, /^text\/event-stream/);
        assert.equal(initialized.method, 'POST');
        assert.equal(initialized.status, 202);
      });

      await t.test('tools/list holds ping with its schemas', async () => {
        const {tools, nextCursor} = await client.listTools();
        assert.equal(nextCursor, undefined);
        assertSorted(
            tools.map((tool) => tool.name),
            'tools',
        );
        for (const tool of tools) {
          assert.ok(tool.description, `tool ${tool.name} has no description`);
          assert.equal(tool.inputSchema.type, 'object', tool.name);
          assert.equal(tool.outputSchema?.type, 'object', tool.name);
          assert.ok(tool.title, `tool ${tool.name} has no title`);
          assert.deepEqual(
              tool.annotations, {title: tool.title, readOnlyHint: true, openWorldHint: false},
              tool.name);
        }
        const ping = tools.find((tool) => tool.name === 'ping');
        assert.ok(ping, 'ping is not listed');
        assert.deepEqual(
            Object.keys(ping).sort(),
            ['annotations', 'description', 'inputSchema', 'name', 'outputSchema', 'title']);
        assert.equal(ping.description, 'health check');
        assertEmptyObjectSchema(ping.inputSchema);
        assert.deepEqual(ping.outputSchema, {
          type: 'object',
          properties: {pong: {type: 'boolean'}},
          required: ['pong'],
          additionalProperties: false,
        });
      });

      await t.test('tools/call ping answers pong', async () => {
        for (const args of [undefined, {}]) {
          const result = await client.callTool({name: 'ping', arguments: args});
          assert.deepEqual(
              result,
              {content: [{type: 'text', text: '{"pong":true}'}], structuredContent: {pong: true}},
              `arguments ${JSON.stringify(args)}`,
          );
        }
      });

      await t.test('tools/call ping with an argument is a tool error', async () => {
        const result = await client.callTool({name: 'ping', arguments: {verbose: true}});
        assert.equal(result.isError, true);
        assert.equal(result.structuredContent, undefined);
        assert.equal(result.content.length, 1);
        assert.equal(result.content[0].type, 'text');
        assert.equal(
            result.content[0].text,
            'validating "arguments": validating root: unexpected additional properties ["verbose"]');
      });

      await t.test('unknown tools, prompts and resources are JSON-RPC errors', async () => {
        const cases = [
          {
            call: () => client.callTool({name: 'nope', arguments: {}}),
            message: 'unknown tool "nope"',
          },
          {call: () => client.getPrompt({name: 'nope'}), message: 'unknown prompt "nope"'},
          {
            call: () => client.readResource({uri: 'nope://x'}),
            message: 'Resource not found',
            data: {uri: 'nope://x'},
          },
        ];
        for (const c of cases) {
          await assert.rejects(c.call(), (err) => {
            assert.equal(err.code, -32602, c.message);
            assert.equal(err.message, `MCP error -32602: ${c.message}`);
            assert.deepEqual(err.data, c.data, c.message);
            return true;
          });
        }
      });

      await t.test('resources, prompts, ping and logging', async () => {
        const {resources} = await client.listResources();
        assert.ok(Array.isArray(resources));
        for (const r of resources) assert.ok(r.uri && r.name, JSON.stringify(r));
        assertSorted(
            resources.map((r) => r.uri),
            'resources',
        );
        const {resourceTemplates} = await client.listResourceTemplates();
        assert.ok(Array.isArray(resourceTemplates));
        const {prompts} = await client.listPrompts();
        assert.ok(Array.isArray(prompts));
        for (const p of prompts) assert.ok(p.name && p.description, JSON.stringify(p));
        assertSorted(
            prompts.map((p) => p.name),
            'prompts',
        );
        assert.deepEqual(await client.ping(), {});
        assert.deepEqual(await client.setLoggingLevel('info'), {});
      });

      await t.test('a store call over plain http leaves libcurl unloaded', async (st) => {
        if (['http_proxy', 'all_proxy', 'ALL_PROXY'].some((k) => process.env[k])) {
          st.skip('a proxy is set: requests go through libcurl');
          return;
        }
        const res = await client.callTool({name: 'query_metrics', arguments: {query: 'up'}});
        assert.equal(res.isError, true);
        assert.match(res.content[0].text, /connection refused/);
        const maps = await readFile(`/proc/${server.proc.pid}/maps`, 'utf8');
        assert.ok(!maps.includes('libcurl'), 'libcurl was loaded for a plain-http store');
      });

      await t.test('DELETE ends the session', async () => {
        const sid = transport.sessionId;
        await transport.terminateSession();
        assert.equal(transport.sessionId, undefined);
        const res = await post(server.port, sid, {jsonrpc: '2.0', id: 7, method: 'tools/list'});
        assert.equal(res.status, 404, res.body);
      });

      assert.deepEqual(
          errors.map((e) => String(e)),
          [],
          'client reported transport errors',
      );
    } finally {
      await client.close();
    }
  });

  test('several clients at once, each with concurrent calls', async () => {
    const clients = await Promise.all(Array.from({length: 6}, () => connect(server.url)));
    try {
      const ids = new Set(clients.map((c) => c.transport.sessionId));
      assert.equal(ids.size, clients.length, 'session ids are not distinct');
      await Promise.all(
          clients.map(async ({client}) => {
            const calls = Array.from({length: 5}, () => client.callTool({name: 'ping'}));
            calls.push(client.listTools());
            const got = await Promise.all(calls);
            for (const result of got.slice(0, 5))
              assert.deepEqual(result.structuredContent, {pong: true});
            assert.ok(got[5].tools.some((tool) => tool.name === 'ping'));
          }),
      );
      for (const c of clients) assert.deepEqual(c.errors.map(String), []);
    } finally {
      // Like most SDK-based clients, these go away without DELETE.
      await Promise.all(clients.map((c) => c.client.close()));
    }
    // Dropped GET streams and abandoned sessions must not hurt a newcomer.
    const {client} = await connect(server.url);
    try {
      assert.deepEqual((await client.callTool({name: 'ping'})).structuredContent, {pong: true});
    } finally {
      await client.close();
    }
    assert.equal(server.exited, null, 'server exited');
  });
});
