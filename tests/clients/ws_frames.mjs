// Opens one WebSocket with the `ws` client library, sends a ping and then
// each text of the list, waits for one text message per text sent, closes
// with code 4000 and prints what arrived as JSON:
//   {"pong": <ping payload echoed>, "messages": [...], "close": {"code", "reason"}}
//
//   node ws_frames.mjs <ws-url> '<texts>'
import WebSocket from 'ws';

const [url, textsText] = process.argv.slice(2);
const texts = JSON.parse(textsText);
const result = { pong: null, messages: [], close: null };
const socket = new WebSocket(url);

socket.on('open', () => {
  socket.ping(Buffer.from('are you there'));
  for (const text of texts) socket.send(text);
});
socket.on('pong', (data) => { result.pong = data.toString(); });
socket.on('message', (data) => {
  result.messages.push(data.toString());
  if (result.messages.length === texts.length) socket.close(4000, 'done');
});
socket.on('close', (code, reason) => {
  result.close = { code, reason: reason.toString() };
  process.stdout.write(JSON.stringify(result));
});
socket.on('error', (e) => {
  console.error(e.message);
  process.exit(1);
});
