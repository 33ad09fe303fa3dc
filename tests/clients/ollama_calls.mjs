// Calls the server through the Ollama client library and prints, as one JSON
// array, what the library handed back for each call.
//
//   node ollama_calls.mjs <host> '<requests>'
//
// <requests> is a JSON array of {"call": <call>, "body": {...}}, where <call>
// names the library method: chat, generate, pull (streamed when body.stream
// is true: {"parts": [<part>...]}, else {"reply": <object>}), list, ps,
// version (no body), show, delete ({"reply": <object>}).
// An error answer of the server gives {"error": {"status", "message"}}; an
// error line inside a stream gives {"parts": [...], "streamError": <message>}.
import { Ollama } from 'ollama';
import { runAll } from './run_all.mjs';

const [host, requestsText] = process.argv.slice(2);
const client = new Ollama({ host });

async function streamed(iterator) {
  const parts = [];
  try {
    for await (const part of iterator) parts.push(part);
  } catch (e) {
    return { parts, streamError: e.message };
  }
  return { parts };
}

async function run({ call, body }) {
  switch (call) {
    case 'chat':
    case 'generate':
    case 'pull': {
      const answer = await client[call](body);
      return body.stream ? streamed(answer) : { reply: answer };
    }
    case 'list':
    case 'ps':
    case 'version':
      return { reply: await client[call]() };
    case 'show':
    case 'delete':
      return { reply: await client[call](body) };
    default:
      throw new Error(`unknown call ${call}`);
  }
}

await runAll(requestsText, run, (e) =>
  e.name === 'ResponseError' ? { status: e.status_code, message: e.error } : null);
