// Sends embeddings requests through the OpenAI client library and prints, as
// one JSON array, what the library handed back for each of them.
//
//   node embeddings_openai.mjs <base-url> '<requests>'
//
// <base-url> ends in /v1. <requests> is a JSON array of request bodies for
// embeddings.create, passed as they are (the library asks for base64 unless
// the body names an "encoding_format"); each result is {"reply": <response>}.
// A request the server refused gives {"error": {"status", "message", "type"}}.
import OpenAI from 'openai';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });

await runAll(requestsText, async (body) => ({ reply: await client.embeddings.create(body) }), (e) =>
  e instanceof OpenAI.APIError && e.status !== undefined
    ? { status: e.status, message: e.error?.message ?? e.message, type: e.type ?? null }
    : null);
