// Sends Messages requests through the Anthropic client library and prints, as
// one JSON array, what the library handed back for each of them.
//
//   node anthropic_messages.mjs <base-url> '<requests>'
//
// <requests> is a JSON array of {"call": <call>, "body": {...}}:
//   "create"  messages.create(body)                  -> {"reply": <message>}
//   "stream"  messages.stream(body) to finalMessage() -> {"events": [<event type>...],
//             "text": <text deltas joined>, "thinking": <thinking deltas joined>,
//             "final": <message>}
// A request the server refused gives {"error": {"status", "type", "message"}}.
// Any other failure ends the script with status 1.
import Anthropic from '@anthropic-ai/sdk';
import { runAll } from './run_all.mjs';

const [baseURL, requestsText] = process.argv.slice(2);
const client = new Anthropic({ baseURL, apiKey: 'test-key', maxRetries: 0, timeout: 30_000 });

async function run({ call, body }) {
  switch (call) {
    case 'create':
      return { reply: await client.messages.create(body) };
    case 'stream': {
      const stream = client.messages.stream(body);
      const events = [];
      let text = '';
      let thinking = '';
      stream.on('streamEvent', (event) => { events.push(event.type); });
      stream.on('text', (delta) => { text += delta; });
      stream.on('thinking', (delta) => { thinking += delta; });
      const final = await stream.finalMessage();
      return { events, text, thinking, final };
    }
    default:
      throw new Error(`unknown call ${call}`);
  }
}

await runAll(requestsText, run, (e) =>
  e instanceof Anthropic.APIError && e.status !== undefined
    ? { status: e.status, type: e.error?.error?.type ?? null, message: e.error?.error?.message ?? e.message }
    : null);
