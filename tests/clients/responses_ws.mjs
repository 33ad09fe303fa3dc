// Runs Responses turns over WebSockets opened with the `ws` client library and
// prints, per step, what came back as JSON. A step is one of
//   {"socket": n, "message": <object, or a string sent as it is>,
//    "previousFrom": k, "callOutputFrom": k}   one text message on socket n
//                                              (opened on first use); the
//                                              replies up to the turn's last
//   {"get": k}                                 GET /v1/responses/<id of step k>
// "previousFrom" sets "previous_response_id" to the response id of step k;
// "callOutputFrom" appends a function_call_output item answering the first
// function call of step k. A turn's replies end with "response.completed",
// "response.failed", "response.incomplete", an error message or an error object.
//
//   node responses_ws.mjs <ws-url> '<steps>'
import WebSocket from 'ws';

const [url, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText);
const httpBase = url.replace(/^ws/, 'http').replace(/\/v1\/responses$/, '');
const terminal = new Set(['response.completed', 'response.failed', 'response.incomplete', 'error']);

// One socket whose text messages are read one at a time.
function openSocket() {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    const arrived = [];
    let waiting = null;
    socket.on('message', (data) => {
      arrived.push(data.toString());
      if (waiting) waiting();
    });
    socket.on('open', () => resolve({
      socket,
      next: () => new Promise((done) => {
        if (arrived.length > 0) return done(arrived.shift());
        waiting = () => { waiting = null; done(arrived.shift()); };
      }),
    }));
    socket.on('error', reject);
  });
}

function parsed(text) {
  try { return JSON.parse(text); } catch { return { raw: text }; }
}

function isLast(message) {
  return terminal.has(message.type) || (message.type === undefined && message.error !== undefined) ||
    message.raw !== undefined;
}

function responseId(replies) {
  const created = replies.find((m) => m.type === 'response.created');
  return created ? created.response.id : 'missing';
}

function firstCallId(replies) {
  const done = replies.find((m) => m.type === 'response.completed');
  const call = done && done.response.output.find((item) => item.type === 'function_call');
  return call ? call.call_id : 'missing';
}

const sockets = new Map();
const results = [];
try {
  for (const step of steps) {
    if (step.get !== undefined) {
      const reply = await fetch(`${httpBase}/v1/responses/${responseId(results[step.get])}`);
      results.push({ status: reply.status, body: parsed(await reply.text()) });
      continue;
    }
    if (!sockets.has(step.socket)) sockets.set(step.socket, await openSocket());
    const { socket, next } = sockets.get(step.socket);
    let message = step.message;
    if (typeof message !== 'string') {
      message = { ...message };
      if (step.previousFrom !== undefined) message.previous_response_id = responseId(results[step.previousFrom]);
      if (step.callOutputFrom !== undefined) {
        const item = { type: 'function_call_output', call_id: firstCallId(results[step.callOutputFrom]), output: '21C' };
        message.input = [...(message.input || []), item];
      }
      message = JSON.stringify(message);
    }
    socket.send(message);
    const replies = [];
    do replies.push(parsed(await next())); while (!isLast(replies[replies.length - 1]));
    results.push(replies);
  }
  for (const { socket } of sockets.values()) socket.close(1000);
  process.stdout.write(JSON.stringify(results));
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
