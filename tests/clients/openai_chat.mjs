// Sends chat completion requests through the OpenAI client library and prints,
// as one JSON array, what the library handed back for each of them.
//
//   node openai_chat.mjs <base-url> '<requests>' [together]
//
// With "together" all requests are sent at once; otherwise one after another.
// <base-url> ends in /v1. <requests> is a JSON array of {"call": <call>, "body": {...}}:
//   "create"  chat.completions.create(body)                 -> {"reply": <completion>}
//   "stream"  chat.completions.create({...body, stream:true}) -> {"chunks": [<chunk>...]}
//             with "abortAfter": n the reader stops after n chunks (the client
//             library then aborts the request)
//   "helper"  chat.completions.stream(body), its events and finalChatCompletion()
//             -> {"content": <text of the content events>, "final": <completion>}
// A request the server refused gives {"error": {"status", "message", "type", "code"}};
// an error event in a stream gives {"chunks": [...], "streamError": {"message", "type"}}.
// Any other failure (a chunk the library cannot read, a dropped connection) ends
// the script with status 1.
import OpenAI from 'openai';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });

async function run({ call, body, abortAfter }) {
  switch (call) {
    case 'create':
      return { reply: await client.chat.completions.create(body) };
    case 'stream': {
      const chunks = [];
      try {
        for await (const chunk of await client.chat.completions.create({ ...body, stream: true })) {
          chunks.push(chunk);
          if (chunks.length === abortAfter) break;
        }
      } catch (e) {
        // An error event inside the stream, after chunks may have arrived.
        if (!(e instanceof OpenAI.APIError) || e.status !== undefined) throw e;
        return { chunks, streamError: { message: e.error?.message ?? e.message, type: e.error?.type ?? null } };
      }
      return { chunks };
    }
    case 'helper': {
      const runner = client.chat.completions.stream(body);
      let content = '';
      runner.on('content', (delta) => { content += delta; });
      const final = await runner.finalChatCompletion();
      return { content, final };
    }
    default:
      throw new Error(`unknown call ${call}`);
  }
}

await runAll(requestsText, run, (e) =>
  e instanceof OpenAI.APIError && e.status !== undefined
    ? { status: e.status, message: e.error?.message ?? e.message, type: e.type ?? null, code: e.code ?? null }
    : null,
  mode === 'together');
