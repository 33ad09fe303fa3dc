// Sends speech requests through the OpenAI client library and prints, as one
// JSON array, what the library handed back for each of them.
//
//   node speech_openai.mjs <base-url> '<requests>'
//
// <base-url> ends in /v1. <requests> is a JSON array of bodies for
// audio.speech.create(body); each gives {"contentType", "audio": <base64 of the bytes>}.
// A request the server refused gives {"error": {"status", "message"}}.
import OpenAI from 'openai';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });

async function run(body) {
  const response = await client.audio.speech.create(body);
  const audio = Buffer.from(await response.arrayBuffer()).toString('base64');
  return { contentType: response.headers.get('content-type'), audio };
}

await runAll(requestsText, run, (e) =>
  e instanceof OpenAI.APIError && e.status !== undefined
    ? { status: e.status, message: e.error?.message ?? e.message }
    : null);
