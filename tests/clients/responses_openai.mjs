// Sends Responses requests through the OpenAI client library and prints, as
// one JSON array, what the library handed back for each of them.
//
//   node responses_openai.mjs <base-url> '<requests>'
//
// <base-url> ends in /v1. <requests> is a JSON array of {"call": <call>, ...}:
//   "create"   responses.create(body)                         -> {"reply": <response>}
//   "stream"   responses.create({...body, stream: true})      -> {"events": [<event>...]}
//   "helper"   responses.stream(body) and finalResponse()     -> {"text": <joined text deltas>, "final": <response>}
//   "retrieve" responses.retrieve(<id>)                       -> {"reply": <response>}
//   "delete"   responses.delete(<id>)                         -> {"reply": <what the library returned>}
//   "compact"  responses.compact(body)                        -> {"reply": <compaction>}
// Earlier results can be referred to: "idFrom": n takes <id> from result n's
// reply; "previousFrom": n sets the body's previous_response_id to it;
// "toolOutputFrom": n with "output": text sends, as the body's input, a
// function_call_output for the function call of result n.
// A request the server refused gives {"error": {"status", "message", "type", "code"}};
// any other failure ends the script with status 1.
import OpenAI from 'openai';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });
const done = [];

function withReferences(request) {
  const body = { ...(request.body ?? {}) };
  if (request.previousFrom !== undefined) body.previous_response_id = done[request.previousFrom].reply.id;
  if (request.toolOutputFrom !== undefined) {
    const call = done[request.toolOutputFrom].reply.output.find((item) => item.type === 'function_call');
    body.input = [{ type: 'function_call_output', call_id: call.call_id, output: request.output }];
  }
  return body;
}

async function call(request) {
  const body = withReferences(request);
  const id = request.idFrom !== undefined ? done[request.idFrom].reply.id : undefined;
  switch (request.call) {
    case 'create':
      return { reply: await client.responses.create(body) };
    case 'stream': {
      const events = [];
      for await (const event of await client.responses.create({ ...body, stream: true })) events.push(event);
      return { events };
    }
    case 'helper': {
      const runner = client.responses.stream(body);
      let text = '';
      runner.on('response.output_text.delta', (event) => { text += event.delta; });
      const final = await runner.finalResponse();
      return { text, final };
    }
    case 'retrieve':
      return { reply: await client.responses.retrieve(id) };
    case 'delete':
      return { reply: (await client.responses.delete(id)) ?? null };
    case 'compact':
      return { reply: await client.responses.compact(body) };
    default:
      throw new Error(`unknown call ${request.call}`);
  }
}

async function run(request) {
  const result = await call(request);
  done.push(result);
  return result;
}

await runAll(requestsText, run, (e) => {
  if (!(e instanceof OpenAI.APIError) || e.status === undefined) return null;
  const error = { status: e.status, message: e.error?.message ?? e.message, type: e.type ?? null, code: e.code ?? null };
  done.push({ error });
  return error;
});
