// Sends text completion requests through the OpenAI client library and prints,
// as one JSON array, what the library handed back for each of them.
//
//   node completions_openai.mjs <base-url> '<requests>'
//
// <base-url> ends in /v1. <requests> is a JSON array of {"call": <call>, "body": {...}}:
//   "create"  completions.create(body)                 -> {"reply": <completion>}
//   "stream"  completions.create({...body, stream:true}) -> {"chunks": [<chunk>...]}
// A request the server refused gives {"error": {"status", "message", "type"}}.
// Any other failure ends the script with status 1.
import OpenAI from 'openai';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });

async function run({ call, body }) {
  switch (call) {
    case 'create':
      return { reply: await client.completions.create(body) };
    case 'stream': {
      const chunks = [];
      for await (const chunk of await client.completions.create({ ...body, stream: true })) chunks.push(chunk);
      return { chunks };
    }
    default:
      throw new Error(`unknown call ${call}`);
  }
}

await runAll(requestsText, run, (e) =>
  e instanceof OpenAI.APIError && e.status !== undefined
    ? { status: e.status, message: e.error?.message ?? e.message, type: e.type ?? null }
    : null);
