// Asks one question of questions.mjs through a connected MCP client: makes its calls in order
// and checks its figures. Shared by the test and the bench, so both take the same path.

// Text a model reads from a tool result: every text block of its content.
function textOf(result) {
  return (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('');
}

// Pages a repeated call may walk at most, so that a search that never ends fails the question.
const MAX_REPEATS = 20;

export async function ask(client, q, {anchor}) {
  const callTool = async (name, args) => {
    const result = await client.callTool({name, arguments: args}, undefined, {timeout: 60000});
    if (result.isError) throw new Error(`${name} ${JSON.stringify(args)}: ${textOf(result)}`);
    return result;
  };
  // The world places its incidents from its anchor rounded down to its 10-second slot.
  const ctx = {anchor: Math.floor(anchor / 10) * 10, now: Math.floor(Date.now() / 1000), results: [],
               given: undefined};
  if (q.given) ctx.given = await q.given(async (name, args) => (await callTool(name, args)).structuredContent, ctx);

  const made = [];
  const run = async (step, args) => {
    if (step.resource || step.prompt) {
      const text = step.resource
          ? (await client.readResource({uri: step.resource})).contents.map((c) => c.text ?? '').join('')
          : (await client.getPrompt({name: step.prompt})).messages.map((m) => m.content.text ?? '').join('');
      made.push({call: step.resource ?? `prompt ${step.prompt}`, bytes: Buffer.byteLength(text)});
      ctx.results.push(text);
      return;
    }
    const result = await callTool(step.tool, args);
    made.push({call: `${step.tool} ${JSON.stringify(args)}`, bytes: Buffer.byteLength(textOf(result))});
    ctx.results.push(result.structuredContent);
  };
  const out = {id: q.id, question: q.question, calls: made, bytes: 0, figure: '', error: undefined};
  try {
    for (const step of q.calls) {
      const argsOf = () => (typeof step.arguments === 'function' ? step.arguments(ctx) : step.arguments);
      if (!step.repeat) {
        await run(step, argsOf());
        continue;
      }
      for (let i = 0, args = argsOf(); args; args = argsOf()) {
        if (++i > MAX_REPEATS) throw new Error(`${step.tool}: still more after ${MAX_REPEATS} pages`);
        await run(step, args);
      }
    }
    out.figure = q.check(ctx);
  } catch (e) {
    out.error = e;
  }
  out.bytes = made.reduce((a, c) => a + c.bytes, 0);
  return out;
}
