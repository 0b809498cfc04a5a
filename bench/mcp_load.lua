-- wrk script behind bench/mcp_load.sh: JSON-RPC calls to an MCP server over Streamable HTTP, or
-- one fixed plain HTTP request (a store queried directly). Set up through the environment by
-- mcp_load.sh; runs in Debian's wrk (LuaJIT) with one wrk thread.
--
--   LOAD_MODE      "mcp" or "raw"
--   LOAD_OUT       file that done() writes its JSON summary to
-- mcp:  LOAD_SESSIONS (ids separated by spaces, used in turn), LOAD_PROTO (sent as
--       MCP-Protocol-Version), LOAD_RPC (method), LOAD_PARAMS (params as JSON text, or empty)
-- raw:  LOAD_METHOD, LOAD_BODY, LOAD_CTYPE, LOAD_EXPECT (text a good body contains)

local getenv, find, gmatch = os.getenv, string.find, string.gmatch
local MODE = getenv("LOAD_MODE") or "mcp"

local threads = {}
function setup(thread) threads[#threads + 1] = thread end

-- Counters are globals so that done() can read them from each thread.
ok_n, bad_status_n, bad_body_n = 0, 0, 0
bad_sample = ""

local heads, turn, next_id = {}, 0, 1
local rpc_head, rpc_tail, expect = "", "", ""

function init(args)
   if MODE == "raw" then
      wrk.method = getenv("LOAD_METHOD") or "GET"
      local body = getenv("LOAD_BODY") or ""
      if body ~= "" then
         wrk.body = body
         wrk.headers["Content-Type"] = getenv("LOAD_CTYPE") or "application/x-www-form-urlencoded"
      end
      expect = getenv("LOAD_EXPECT") or ""
      return
   end
   local common = "POST " .. wrk.path .. " HTTP/1.1\r\nHost: " .. wrk.headers["Host"] .. "\r\n" ..
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" ..
      "MCP-Protocol-Version: " .. (getenv("LOAD_PROTO") or "2025-11-25") .. "\r\n"
   for sid in gmatch(getenv("LOAD_SESSIONS") or "", "%S+") do
      heads[#heads + 1] = common .. "Mcp-Session-Id: " .. sid .. "\r\nContent-Length: "
   end
   if #heads == 0 then heads[1] = common .. "Content-Length: " end
   local params = getenv("LOAD_PARAMS") or ""
   rpc_head = '{"jsonrpc":"2.0","id":'
   rpc_tail = ',"method":"' .. (getenv("LOAD_RPC") or "ping") .. '"' ..
      (params ~= "" and (',"params":' .. params) or "") .. "}"
end

if MODE ~= "raw" then
   -- Only in mcp mode: without request() wrk sends its one prebuilt request.
   function request()
      turn = turn % #heads + 1
      local body = rpc_head .. next_id .. rpc_tail
      next_id = next_id + 1
      return heads[turn] .. #body .. "\r\n\r\n" .. body
   end
end

local function bad(status, body)
   if bad_sample == "" then bad_sample = status .. " " .. string.sub(body or "", 1, 300) end
end

function response(status, headers, body)
   if status < 200 or status > 299 then
      bad_status_n = bad_status_n + 1
      bad(status, body)
   elseif MODE == "raw" then
      if expect ~= "" and not find(body, expect, 1, true) then
         bad_body_n = bad_body_n + 1
         bad(status, body)
      else
         ok_n = ok_n + 1
      end
   elseif not find(body, '"result"', 1, true) or find(body, '"error"%s*:') or
      find(body, '"isError"%s*:%s*true') then
      -- A JSON-RPC result with no error and no failed tool result; quotes inside a text block
      -- are escaped, so these patterns see only the message's own keys.
      bad_body_n = bad_body_n + 1
      bad(status, body)
   else
      ok_n = ok_n + 1
   end
end

local function json_text(s)
   return '"' .. s:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

function done(summary, latency, requests)
   local ok, bs, bb, sample = 0, 0, 0, ""
   for _, t in ipairs(threads) do
      ok = ok + t:get("ok_n")
      bs = bs + t:get("bad_status_n")
      bb = bb + t:get("bad_body_n")
      if sample == "" then sample = t:get("bad_sample") end
   end
   local e = summary.errors
   local f = assert(io.open(getenv("LOAD_OUT"), "w"))
   f:write(string.format(
      '{"answers":%d,"ok":%d,"duration_s":%.6f,"bytes":%d,' ..
      '"errors":{"status":%d,"body":%d,"connect":%d,"read":%d,"write":%d,"timeout":%d},' ..
      '"latency_ms":{"p50":%.3f,"p90":%.3f,"p99":%.3f,"max":%.3f},"bad_sample":%s}\n',
      summary.requests, ok, summary.duration / 1e6, summary.bytes, bs, bb, e.connect, e.read,
      e.write, e.timeout, latency:percentile(50) / 1e3, latency:percentile(90) / 1e3,
      latency:percentile(99) / 1e3, latency.max / 1e3, json_text(sample)))
   f:close()
end
