'use strict';
// The web console: chat with media tools, the model monitor and the API
// reference. Everything the server, a model or a LAN peer supplies is put
// into the page as text (textContent), never as markup.

const $ = (id) => document.getElementById(id);
const apiKey = new URLSearchParams(location.search).get('api_key');
const authHeaders = () => (apiKey ? { Authorization: 'Bearer ' + apiKey } : {});
window.vantorAuthHeaders = authHeaders;

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') node.className = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

function api(path, options = {}) {
  return fetch(path, { ...options, headers: { ...(options.headers || {}), ...authHeaders() } });
}

// The message of an error answer.
async function errorText(response) {
  try {
    const j = await response.json();
    if (typeof j.error === 'string') return j.error;
    if (j.error && typeof j.error.message === 'string') return j.error.message;
    if (typeof j.message === 'string') return j.message;
  } catch (e) { /* not JSON */ }
  return `request failed (HTTP ${response.status})`;
}

function formatSize(bytes) {
  if (!bytes) return '—';
  if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(1) + ' GB';
  if (bytes < 1048576) return '<1 MB';
  return Math.floor(bytes / 1048576) + ' MB';
}

const lastSegment = (id) => id.slice(id.lastIndexOf('/') + 1);

// ---------------------------------------------------------------- models

let models = [];
const caps = (m) => (Array.isArray(m.capabilities) ? m.capabilities : []);
const sizeOf = (m) => m.bytes_resident || m.bytes_on_disk || 0;

function rankModels(list) {
  const rank = (m) => (m.state === 'error' ? 3 : m.state === 'ready' ? 0 : sizeOf(m) ? 1 : 2);
  return list.map((m, i) => [m, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map((p) => p[0]);
}
const chatModels = () => models.filter((m) => caps(m).includes('chat'));
const imageModels = () => rankModels(models.filter((m) => caps(m).includes('image')));
const speechModels = () => rankModels(models.filter((m) => caps(m).includes('audio') && !caps(m).includes('music')));
const musicModels = () => rankModels(models.filter((m) => caps(m).includes('music')));
const meshModels = () => rankModels(models.filter((m) => caps(m).includes('3d')));
// Models the composer can use without a chat model: what is typed becomes
// their prompt (or text, for speech).
const mediaModels = () => [...imageModels(), ...speechModels(), ...musicModels(), ...meshModels()];

function editModels() {
  const images = imageModels();
  const named = (re) => images.filter((m) => re.test(m.id));
  const picked = [...named(/riro-?zadu-edit/i), ...named(/flux/i)];
  return picked.length ? [...new Set(picked)] : images;
}

// The stored choice while it is still offered, else the best chat model,
// else (a server without one) the best media model.
function currentModel() {
  const chats = chatModels();
  const stored = localStorage.getItem('vantor.model');
  return [...chats, ...mediaModels()].find((m) => m.id === stored) || rankModels(chats)[0] || mediaModels()[0] || null;
}

const isChatModel = (m) => caps(m).includes('chat');

async function refreshModels() {
  try {
    const r = await api('/v1/models');
    models = r.ok ? (await r.json()).data || [] : [];
  } catch (e) {
    models = [];
  }
  const loaded = models.filter((m) => m.loaded).length;
  $('model-count').textContent = `${models.length} model${models.length === 1 ? '' : 's'}` + (loaded ? ` · ${loaded} loaded` : '');
  renderModelButton();
  renderModelTable();
  const first = chatModels()[0];
  if (first) $('quick-model').textContent = first.id;
}

async function refreshMemory() {
  try {
    const r = await api('/props');
    if (!r.ok) return;
    const j = await r.json();
    if (j.memory) $('memory-line').textContent = formatSize(j.memory.active_bytes) + ' resident';
  } catch (e) { /* keep the last value */ }
}

function renderModelButton() {
  const m = currentModel();
  $('model-button').textContent = m ? lastSegment(m.id) : 'no model';
}

function renderModelMenu() {
  const menu = $('model-menu');
  menu.replaceChildren();
  const chats = chatModels();
  const current = currentModel();
  if (!chats.length) menu.append(el('div', { class: 'sub' }, 'No chat models found. Pull one with `vantor pull`, or point the server at a models directory.'));
  const item = (m, kind) => el('div', {
    class: 'item', onclick: () => {
      localStorage.setItem('vantor.model', m.id);
      menu.hidden = true;
      renderModelButton();
    },
  }, (m === current ? '✓ ' : '  ') + m.id, el('div', { class: 'sub' }, [formatSize(sizeOf(m)), kind, m.state].filter(Boolean).join(' · ')));
  for (const m of chats) menu.append(item(m, caps(m).includes('vision') ? 'vision' : null));
  const media = mediaModels();
  if (media.length) menu.append(el('div', { class: 'sub' }, 'Without chat: your message is the prompt'));
  for (const m of media) menu.append(item(m, mediaKindOf(m)));
  menu.append(el('hr'));
  const box = el('input', { type: 'checkbox', id: 'thinking' });
  box.checked = localStorage.getItem('vantor.thinking') === '1';
  box.addEventListener('change', () => localStorage.setItem('vantor.thinking', box.checked ? '1' : '0'));
  menu.append(el('label', { class: 'item' }, box, ' Extended thinking', el('div', { class: 'sub' }, "shows the model's reasoning")));
  const room = $('model-button').getBoundingClientRect().top - 16;
  menu.style.maxHeight = Math.max(160, room) + 'px';
}

function renderModelTable() {
  const body = $('model-table').querySelector('tbody');
  body.replaceChildren();
  const sorted = [...models].sort((a, b) => (b.state === 'ready') - (a.state === 'ready') || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  for (const m of sorted)
    body.append(el('tr', {}, el('td', {}, m.id), el('td', {}, ...caps(m).map((c) => el('span', { class: 'badge' }, c))),
      el('td', {}, formatSize(sizeOf(m))), el('td', {}, m.state || 'unloaded')));
  $('model-table-empty').hidden = models.length > 0;
}

// ---------------------------------------------------------------- history

const HISTORY_KEY = 'vantor.chats';

function loadHistory() {
  try {
    const list = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

let history = loadHistory();

function titleOf(turns) {
  const first = turns.find((t) => t.role === 'user');
  let text = first ? (typeof first.content === 'string' ? first.content : (first.content.find((p) => p.type === 'text') || {}).text || '') : '';
  text = text.replace(/\s+/g, ' ').trim();
  if (!text) return 'New chat';
  return text.length > 48 ? text.slice(0, 48) + '…' : text;
}

// Image parts are not stored: they become "image_omitted".
function storedTurns(turns) {
  return turns.map((t) => (Array.isArray(t.content)
    ? { ...t, content: t.content.map((p) => (p.type === 'image_url' ? { type: 'image_omitted' } : p)) }
    : t));
}

function saveConversation(conv) {
  const entry = { id: conv.id, title: titleOf(conv.turns), updated: Date.now(), turns: storedTurns(conv.turns) };
  history = [entry, ...history.filter((h) => h.id !== conv.id)].slice(0, 40);
  let text = JSON.stringify(history);
  while (text.length > 1500000 && history.length > 1) {
    history.pop();
    text = JSON.stringify(history);
  }
  try { localStorage.setItem(HISTORY_KEY, text); } catch (e) { /* the history lives in the page only */ }
  renderRecents();
}

function renderRecents() {
  const list = $('recents');
  list.replaceChildren();
  if (!history.length) list.append(el('li', { class: 'empty' }, 'Your chats show up here.'));
  for (const h of history) {
    const del = el('span', {
      title: 'Delete', onclick: (e) => {
        e.stopPropagation();
        history = history.filter((x) => x.id !== h.id);
        try { localStorage.setItem(HISTORY_KEY, JSON.stringify(history)); } catch (err) { /* ignored */ }
        if (current && current.id === h.id) openConversation(newConversation());
        renderRecents();
      },
    }, '✕');
    list.append(el('li', { class: current && current.id === h.id ? 'current' : '', onclick: () => { openStored(h); asideOnNarrowScreens(); } }, el('span', {}, h.title), del));
  }
}

// ---------------------------------------------------------------- conversations

const conversations = new Map();
let current = null;

function newConversation() {
  const conv = { id: 'c' + Date.now().toString(36) + Math.floor(Math.random() * 1e9).toString(36), turns: [], element: el('div', { class: 'transcript' }), lastImage: null, busy: false, controller: null };
  transcriptGrowth.observe(conv.element);
  conversations.set(conv.id, conv);
  return conv;
}

function openConversation(conv) {
  current = conv;
  $('transcripts').replaceChildren(conv.element);
  followNewest();
  $('empty-heading').hidden = conv.turns.length > 0;
  $('send').hidden = conv.busy;
  $('stop').hidden = !conv.busy;
  showTab('chat');
  renderRecents();
}

function openStored(h) {
  let conv = conversations.get(h.id);
  if (!conv) {
    conv = newConversation();
    conversations.delete(conv.id);
    conv.id = h.id;
    conv.turns = h.turns;
    conversations.set(conv.id, conv);
    for (const t of h.turns) replayTurn(conv, t);
  }
  openConversation(conv);
}

function replayTurn(conv, t) {
  if (t.role === 'user') {
    const parts = Array.isArray(t.content) ? t.content : [{ type: 'text', text: t.content }];
    const bubble = el('div', { class: 'bubble' }, parts.filter((p) => p.type === 'text').map((p) => p.text).join('\n'));
    const notes = parts.filter((p) => p.type === 'image_omitted').map(() => el('div', { class: 'note' }, 'image attached (not stored)'));
    conv.element.append(el('div', { class: 'msg user' }, bubble, ...notes));
  } else if (t.role === 'assistant') {
    const msg = el('div', { class: 'msg assistant' });
    for (const call of t.tool_calls || []) {
      let args = {};
      try { args = JSON.parse(call.function.arguments || '{}'); } catch (e) { /* shown bare */ }
      const what = args.prompt || args.text || '';
      msg.append(el('div', { class: 'note' }, call.function.name + (what ? ` (${what})` : '')));
    }
    if (t.content) msg.append(renderMarkdown(t.content));
    conv.element.append(msg);
  }
}

// ---------------------------------------------------------------- following the newest message

// The transcript keeps its newest message in view while the reader is at its
// end. Scrolling up leaves the reader there until they scroll back down,
// send a message or open a conversation.
let following = true;
let lastScrollTop = 0;

function followNewest() {
  following = true;
  $('transcripts').scrollTop = $('transcripts').scrollHeight;
}

// Scroll events come after the fact, when more text may have arrived: only a
// move up means the reader left the end, and reaching the end again follows.
function transcriptScrolled() {
  const box = $('transcripts');
  if (box.scrollTop < lastScrollTop) following = false;
  if (box.scrollHeight - box.scrollTop - box.clientHeight < 32) following = true;
  lastScrollTop = box.scrollTop;
}

// Fires when a transcript grows (text streams in, an image loads) and when the box itself changes size.
const transcriptGrowth = new ResizeObserver(() => { if (following) followNewest(); });

// ---------------------------------------------------------------- markdown

function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function inlineMarkdown(escaped) {
  return escaped
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>')
    .replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (all, label, href) => (/^https?:\/\//.test(href)
      ? `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>` : label));
}

// The model's text as markup: escaped first, so only the markdown forms below make elements.
function renderMarkdown(text) {
  const lines = escapeHtml(text).split('\n');
  const out = [];
  let paragraph = [];
  let list = null;
  const flush = () => {
    if (paragraph.length) out.push('<p>' + paragraph.map(inlineMarkdown).join('<br>') + '</p>');
    paragraph = [];
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if (line.startsWith('```')) {
      flush();
      const code = [];
      for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
      out.push('<pre><code>' + code.join('\n') + '</code></pre>');
    } else if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
      flush();
      const level = Math.min(3, m[1].length);
      out.push(`<h${level}>${inlineMarkdown(m[2])}</h${level}>`);
    } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      out.push('<hr>');
    } else if ((m = /^\s*(?:[-*+]|(\d+)[.)])\s+(.*)$/.exec(line))) {
      const kind = m[1] ? 'ol' : 'ul';
      if (paragraph.length || (list && list !== kind)) flush();
      if (!list) { out.push(`<${kind}>`); list = kind; }
      out.push(`<li>${inlineMarkdown(m[2])}</li>`);
    } else if (!line.trim()) {
      flush();
    } else {
      if (list) flush();
      paragraph.push(line);
    }
  }
  flush();
  const div = el('div', { class: 'md' });
  div.innerHTML = out.join('');
  return div;
}

// ---------------------------------------------------------------- tools

// The kind word of a media model, as its tool and the model menu name it.
function mediaKindOf(m) {
  const c = caps(m);
  if (c.includes('image')) return 'image';
  if (c.includes('music')) return 'music';
  if (c.includes('audio')) return 'speech';
  return '3d';
}

// One function tool per kind of media the server can make. A "model"
// parameter is offered only when there is a choice: the page takes the
// best-ranked model otherwise.
function toolList() {
  const tools = [];
  const fn = (name, description, properties, list, required) => {
    if (list.length > 1) properties.model = { type: 'string', enum: list.map((m) => m.id) };
    const parameters = required.length ? { type: 'object', properties, required } : { type: 'object', properties };
    tools.push({ type: 'function', function: { name, description, parameters } });
  };
  if (imageModels().length) {
    fn('generate_image', 'Make a picture.', { prompt: { type: 'string' }, size: { type: 'string', description: 'WIDTHxHEIGHT' } }, imageModels(), ['prompt']);
    fn('edit_image', 'Change the attached or last image.', { prompt: { type: 'string' } }, editModels(), ['prompt']);
  }
  if (speechModels().length) fn('generate_speech', 'Speak a text aloud.', { text: { type: 'string' } }, speechModels(), ['text']);
  if (musicModels().length) fn('generate_music', 'Make a song.', { prompt: { type: 'string' }, lyrics: { type: 'string' }, duration_seconds: { type: 'integer', minimum: 10, maximum: 600 } }, musicModels(), ['prompt', 'lyrics']);
  if (meshModels().length) fn('generate_3d', 'Make a 3D model of the attached or last image.', {}, meshModels(), []);
  return tools;
}

// The API tab in one line per group: its heading, then the methods and paths.
function apiReference() {
  return [...document.querySelectorAll('.api-group')].map((group) => {
    let method = '';
    const entries = [...group.querySelectorAll('.api-entry')].map((e) => {
      const shown = (e.dataset.method === method ? '' : e.dataset.method + ' ') + e.dataset.path;
      method = e.dataset.method;
      return shown;
    });
    return group.querySelector('h3').textContent + ': ' + entries.join(', ');
  }).join('\n');
}

// Sent on every pass; kept short, so that a model of a 4,096-token context
// still has room for the conversation and a picture.
function systemMessage(tools) {
  const parts = ["You are the assistant of vantor's web console, a local inference server. Be concise; answer in markdown."];
  if (tools.length) parts.push('For a picture, an edit, speech, music or a 3D model call its tool, once per user message, then reply in one short sentence. Never invent file names or links. Answer API questions in text.');
  // Capabilities every chat model has say nothing here.
  const telling = (m) => caps(m).filter((c) => !['tool_use', 'streaming', 'json_schema'].includes(c));
  parts.push('Models:\n' + models.map((m) => `${m.id} [${telling(m).join(', ')}] ${m.state || 'unloaded'} ${formatSize(sizeOf(m))}`).join('\n'));
  parts.push(`API at ${location.origin}; never invent endpoints, hosts or parameters:\n${apiReference()}\n` +
    'Every request takes model; chat also messages, stream, tools; images prompt, size; speech input, voice; music prompt, lyrics, duration_seconds; 3D image.');
  return parts.join('\n\n');
}

// Reads server-sent events; calls onEvent(name, data) per frame.
async function readEvents(response, onEvent) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.search(/\r?\n\r?\n/)) >= 0) {
      const frame = buffer.slice(0, cut);
      buffer = buffer.slice(cut + (buffer[cut] === '\r' ? 4 : 2));
      let name = '';
      const data = [];
      for (const line of frame.split(/\r?\n/)) {
        if (line.startsWith(':')) continue;
        if (line.startsWith('event:')) name = line.slice(6).trim();
        else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      if (data.length && data.join('\n') !== '[DONE]') onEvent(name, data.join('\n'));
    }
  }
}

// A streamed media request: the result event, or an error.
async function mediaStream(path, body, setStatus, signal) {
  const r = await api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal });
  if (!r.ok) throw new Error(await errorText(r));
  let result = null;
  let failure = null;
  await readEvents(r, (name, data) => {
    let j = {};
    try { j = JSON.parse(data); } catch (e) { return; }
    const kind = j.type || name;
    if (kind === 'error' || j.error) failure = (j.error && (j.error.message || j.error)) || j.message || 'failed';
    else if (kind === 'progress') setStatus(`${j.stage || 'working'}${j.total ? ` ${j.step}/${j.total}` : ''}…`);
    else if (kind === 'complete' || kind.endsWith('.completed')) result = j;
  });
  if (failure) throw new Error(String(failure));
  if (!result) throw new Error('stream ended before a result arrived');
  return result;
}

// The base64 payload of a finished job: "data" itself, or its first item's "b64_json".
function dataOf(result) {
  if (typeof result.data === 'string') return result.data;
  const item = Array.isArray(result.data) && result.data[0] ? result.data[0] : result;
  return item.b64_json || item.audio || '';
}

function showImage(conv, msg, b64) {
  const src = 'data:image/png;base64,' + b64;
  conv.lastImage = src;
  msg.append(el('div', { class: 'media' }, el('img', { src, alt: 'generated image' }), el('a', { href: src, download: 'vantor.png' }, 'download png')));
}

function showAudio(msg, b64, name) {
  const src = 'data:audio/wav;base64,' + b64;
  msg.append(el('div', { class: 'media' }, el('audio', { src, controls: '', autoplay: '' }), el('a', { href: src, download: name }, 'download wav')));
}

function showMesh(msg, b64) {
  const href = 'data:model/gltf-binary;base64,' + b64;
  msg.append(el('div', { class: 'media' }, el('a', { href, download: 'vantor.glb' }, 'download glb')));
}

// A job that could not be made says why, in the transcript where its result would be.
function showFailure(msg, text) {
  msg.append(el('div', { class: 'error', role: 'alert' }, text));
}

function chooseModel(list, requested, kind) {
  if (!list.length) return { error: `this server has no ${kind} model installed` };
  if (list.some((m) => m.id === requested)) return { model: requested, note: '' };
  return { model: list[0].id, note: requested ? ` (${requested} is not a ${kind} model on this server; used ${list[0].id})` : '' };
}

const DONE_IMAGE = 'Done. The image is already displayed to the user. ';
const DONE_AUDIO = "Done. The audio is playing in the user's browser. ";
const DONE_MESH = 'Done. The 3D model is ready for the user to download. ';
const REPLY_NOW = 'Reply with one short sentence now. Do not call another tool.';

// The images a job works from: the ones attached to this turn, else the last one made here.
const referenceImages = (conv, turnState) => (turnState.attachments.length ? turnState.attachments : conv.lastImage ? [conv.lastImage] : []);

// Makes what one tool call asks for and shows it in `msg`; returns the sentence for the model.
async function runTool(conv, call, turnState, msg, setStatus) {
  const name = call.function.name;
  let args = {};
  try { args = JSON.parse(call.function.arguments || '{}'); } catch (e) { /* empty arguments */ }
  const kinds = { generate_image: ['image', imageModels()], edit_image: ['image', editModels()], generate_speech: ['speech', speechModels()], generate_music: ['music', musicModels()], generate_3d: ['3D', meshModels()] };
  if (!kinds[name] || !toolList().some((t) => t.function.name === name))
    return `no such tool "${name}" — answer in text instead`;
  if (turnState.produced)
    return 'Refused: already produced one result for this request. Tell the user what you made in one short sentence and let them ask for the next change.';
  msg.append(el('div', { class: 'note' }, name + (args.prompt || args.text ? ` (${args.prompt || args.text})` : '')));
  const [kind, list] = kinds[name];
  const choice = chooseModel(list, args.model, kind);
  if (choice.error) return choice.error;
  const refs = referenceImages(conv, turnState);
  if (name === 'edit_image' && !refs.length) return 'there is no image to edit — attach one with +, or generate one first';
  if (name === 'generate_3d' && !refs.length) return 'there is no image to make a 3D model of — attach one with +, or generate one first';
  try {
    const done = await makeMedia(name, args, choice.model, refs, conv, msg, setStatus, turnState.signal);
    turnState.produced = true;
    return done + REPLY_NOW + choice.note;
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    showFailure(msg, `${name} failed: ${e.message}`);
    refreshModels();
    return 'Failed: ' + e.message;
  }
}

// The request of one media tool, shown in `msg`; the "Done" sentence of its kind.
async function makeMedia(name, args, model, refs, conv, msg, setStatus, signal) {
  if (name === 'generate_image') {
    const body = { model, prompt: args.prompt || '', stream: true };
    if (args.size) body.size = args.size;
    showImage(conv, msg, dataOf(await mediaStream('/v1/images/generations', body, setStatus, signal)));
    return DONE_IMAGE;
  }
  if (name === 'generate_3d') {
    const image = refs[0].slice(refs[0].indexOf(',') + 1);
    showMesh(msg, dataOf(await mediaStream('/v1/3d/generations', { model, image, stream: true }, setStatus, signal)));
    return DONE_MESH;
  }
  if (name === 'edit_image') {
    const form = new FormData();
    form.append('model', model);
    form.append('prompt', args.prompt || '');
    if (args.size && args.size !== 'auto') form.append('size', args.size);
    for (const ref of refs) form.append('image[]', await (await fetch(ref)).blob(), 'image.png');
    const r = await api('/v1/images/edits', { method: 'POST', body: form, signal });
    if (!r.ok) throw new Error(await errorText(r));
    showImage(conv, msg, dataOf(await r.json()));
    return DONE_IMAGE;
  }
  if (name === 'generate_speech') {
    showAudio(msg, dataOf(await mediaStream('/v1/audio/speech', { model, input: args.text || '', stream: true }, setStatus, signal)), 'speech.wav');
    return DONE_AUDIO;
  }
  const body = { model, prompt: args.prompt || '', stream: true };
  if (args.lyrics) body.lyrics = args.lyrics;
  if (args.duration_seconds) body.duration_seconds = args.duration_seconds;
  showAudio(msg, dataOf(await mediaStream('/v1/audio/music-generations', body, setStatus, signal)), 'music.wav');
  return DONE_AUDIO;
}

// ---------------------------------------------------------------- sending

let attachments = [];

function setStatus(conv, text) {
  if (conv === current) $('status').textContent = text;
}

function renderThumbs() {
  $('thumbs').replaceChildren(...attachments.map((src, i) => el('img', {
    src, title: 'remove', onclick: () => { attachments.splice(i, 1); renderThumbs(); },
  })));
}

async function send() {
  const text = $('input').value.trim();
  const conv = current;
  if (conv.busy || (!text && !attachments.length)) return;
  const model = currentModel();
  if (!model) { setStatus(conv, 'No models found.'); return; }
  const images = attachments;
  attachments = [];
  renderThumbs();
  $('input').value = '';
  const content = isChatModel(model) && caps(model).includes('vision') && images.length
    ? [{ type: 'text', text }, ...images.map((url) => ({ type: 'image_url', image_url: { url } }))]
    : text;
  conv.turns.push({ role: 'user', content });
  saveConversation(conv);
  conv.element.append(el('div', { class: 'msg user' }, el('div', { class: 'bubble' }, text), el('div', { class: 'thumbs' }, ...images.map((src) => el('img', { src })))));
  $('empty-heading').hidden = true;
  if (conv === current) followNewest();
  if (isChatModel(model)) await runTurn(conv, model, images);
  else await runMediaTurn(conv, model, text, images);
}

// The turns as the model gets them: image parts only for a vision model, and
// never the placeholders of images a stored conversation dropped.
function messagesFor(model, turns) {
  const vision = caps(model).includes('vision');
  return turns.map((t) => {
    if (!Array.isArray(t.content)) return t;
    const parts = t.content.filter((p) => p.type === 'text' || (vision && p.type === 'image_url'));
    return { ...t, content: parts.length === 1 && parts[0].type === 'text' ? parts[0].text : parts };
  });
}

async function runTurn(conv, model, images) {
  const msg = el('div', { class: 'msg assistant' });
  const waiting = el('div', { class: 'waiting' }, model.state === 'ready' ? 'thinking…' : `loading ${model.id}…`);
  msg.append(waiting);
  conv.element.append(msg);
  beginTurn(conv);
  const turnState = { produced: false, attachments: images, signal: conv.controller.signal };
  const timings = { prompt_ms: 0, predicted_n: 0, predicted_ms: 0 };
  let finalText = '';
  let streamed = '';  // the text of the pass in progress
  let stopped = false;
  try {
    for (let pass = 0; pass < 4; pass++) {
      const tools = toolList();
      const body = { model: model.id, messages: [{ role: 'system', content: systemMessage(tools) }, ...messagesFor(model, conv.turns)], stream: true, stream_options: { include_usage: true } };
      if (localStorage.getItem('vantor.thinking') === '1') body.enable_thinking = true;
      if (tools.length) body.tools = tools;
      const r = await api('/v1/chat/completions', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: conv.controller.signal });
      if (!r.ok) throw new Error(await errorText(r));
      streamed = '';
      const textNode = el('div', { class: 'text' });
      let thinking = null;
      msg.append(textNode);
      let passText = '';
      const calls = [];
      try {
        await readEvents(r, (name, data) => {
          let j;
          try { j = JSON.parse(data); } catch (e) { return; }
          if (j.error) throw new Error(j.error.message || String(j.error));
          if (j.timings) {
            timings.prompt_ms += j.timings.prompt_ms || 0;
            timings.predicted_n += j.timings.predicted_n || 0;
            timings.predicted_ms += j.timings.predicted_ms || 0;
          }
          const choice = j.choices && j.choices[0];
          if (!choice || !choice.delta) return;
          waiting.remove();
          const d = choice.delta;
          if (d.reasoning_content) {
            if (!thinking) { thinking = el('details', { class: 'thinking' }, el('summary', {}, 'thinking'), el('div', {})); textNode.before(thinking); }
            thinking.lastChild.textContent += d.reasoning_content;
          }
          if (d.content) { passText += d.content; streamed = passText; textNode.textContent = passText; }
          for (const tc of d.tool_calls || []) {
            const at = tc.index || 0;
            calls[at] = calls[at] || { id: '', type: 'function', function: { name: '', arguments: '' } };
            if (tc.id) calls[at].id = tc.id;
            if (tc.function && tc.function.name) calls[at].function.name = tc.function.name;
            if (tc.function && tc.function.arguments) calls[at].function.arguments += tc.function.arguments;
          }
        });
      } finally {
        if (passText) textNode.replaceChildren(renderMarkdown(passText));
        finalText = passText;
      }
      const toolCalls = calls.filter(Boolean);
      if (!toolCalls.length) { conv.turns.push({ role: 'assistant', content: passText }); break; }
      toolCalls.forEach((c, i) => { if (!c.id) c.id = 'call_' + i; });
      conv.turns.push({ role: 'assistant', content: passText, tool_calls: toolCalls });
      for (const call of toolCalls) {
        const result = await runTool(conv, call, turnState, msg, (t) => setStatus(conv, t));
        conv.turns.push({ role: 'tool', tool_call_id: call.id, name: call.function.name, content: result });
      }
      turnState.attachments = [];
    }
    const parts = [];
    if (timings.prompt_ms) parts.push((timings.prompt_ms / 1000).toFixed(2) + 's prefill');
    if (timings.predicted_ms) parts.push((timings.predicted_n * 1000 / timings.predicted_ms).toFixed(1) + ' tok/s');
    setStatus(conv, parts.join('  ·  ') || 'Runs entirely on this Mac. Models can make mistakes.');
    voice.reply(finalText);
  } catch (e) {
    waiting.remove();
    if (e.name === 'AbortError') {
      stopped = true;
      if (streamed) conv.turns.push({ role: 'assistant', content: streamed });
      setStatus(conv, 'stopped');
    } else {
      setStatus(conv, e.message);
      voice.failed();
    }
  }
  if (!stopped && finalText) addActions(conv, msg, finalText);
  endTurn(conv);
}

function beginTurn(conv) {
  conv.busy = true;
  conv.controller = new AbortController();
  if (conv === current) { $('send').hidden = true; $('stop').hidden = false; }
}

function endTurn(conv) {
  conv.busy = false;
  conv.controller = null;
  if (conv === current) { $('send').hidden = false; $('stop').hidden = true; }
  saveConversation(conv);
  refreshModels();
  refreshMemory();
}

// The tool a media model answers a message with: an edit when an image model gets pictures.
function directTool(model, images) {
  const kind = mediaKindOf(model);
  if (kind === 'image') return images.length ? 'edit_image' : 'generate_image';
  return { speech: 'generate_speech', music: 'generate_music', '3d': 'generate_3d' }[kind];
}

// A turn with a media model chosen (a server without a chat model, or the
// user's choice): the message is its prompt, and the turn is kept as the
// tool call a chat model would have made.
async function runMediaTurn(conv, model, text, images) {
  const msg = el('div', { class: 'msg assistant' });
  conv.element.append(msg);
  beginTurn(conv);
  const name = directTool(model, images);
  const args = { model: model.id, ...(name === 'generate_speech' ? { text } : { prompt: text }) };
  const call = { id: 'call_0', type: 'function', function: { name, arguments: JSON.stringify(args) } };
  const turnState = { produced: false, attachments: images, signal: conv.controller.signal };
  conv.turns.push({ role: 'assistant', content: '', tool_calls: [call] });
  try {
    const result = await runTool(conv, call, turnState, msg, (t) => setStatus(conv, t));
    conv.turns.push({ role: 'tool', tool_call_id: call.id, name, content: result });
    if (!turnState.produced && !msg.querySelector('.error')) showFailure(msg, result);
    setStatus(conv, turnState.produced ? 'Runs entirely on this Mac. Models can make mistakes.' : result);
  } catch (e) {  // only Stop ends up here: runTool answers every other failure itself
    conv.turns.push({ role: 'tool', tool_call_id: call.id, name, content: 'Stopped by the user.' });
    setStatus(conv, 'stopped');
  }
  endTurn(conv);
}

function addActions(conv, msg, text) {
  const copy = el('button', {}, 'Copy');
  copy.addEventListener('click', async () => {
    try { await navigator.clipboard.writeText(text); copy.textContent = 'Copied'; } catch (e) { copy.textContent = 'Copy failed'; }
    setTimeout(() => { copy.textContent = 'Copy'; }, 1200);
  });
  const again = el('button', {}, 'Regenerate');
  again.addEventListener('click', () => {
    if (conv.busy) return;
    let last = conv.turns.length - 1;
    while (last >= 0 && conv.turns[last].role !== 'user') last--;
    if (last < 0) return;
    conv.turns.length = last + 1;
    msg.remove();
    const model = currentModel();
    if (model && isChatModel(model)) runTurn(conv, model, []);
  });
  msg.append(el('div', { class: 'actions' }, copy, again));
}

// ---------------------------------------------------------------- voice

const voice = (() => {
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  const labels = { off: 'Voice', listening: 'Listening', thinking: 'Thinking', speaking: 'Speaking' };
  const next = { 'off:enable': 'listening', 'listening:transcript': 'thinking', 'thinking:reply': 'speaking', 'thinking:error': 'listening', 'speaking:spoken': 'listening' };
  let state = 'off';
  let recognition = null;
  let audio = null;
  function go(event) {
    state = event === 'disable' ? 'off' : next[`${state}:${event}`] || state;
    $('voice').textContent = labels[state];
    if (state === 'listening' && recognition) { try { recognition.start(); } catch (e) { /* already running */ } }
    if (state !== 'listening' && recognition) recognition.abort();
    if (state !== 'speaking' && audio) { audio.pause(); audio = null; }
  }
  function speakable(md) {
    return md.replace(/```[\s\S]*?```/g, ' (code block) ').replace(/\[([^\]]+)\]\([^)]*\)/g, '$1').replace(/https?:\/\/\S+/g, ' a link ')
      .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, '').replace(/[*_`#>|]/g, '').trim();
  }
  function pieces(text) {
    const out = [];
    for (const s of text.split(/(?<=[.!?…])\s+/)) {
      if (out.length && s.length < 8) out[out.length - 1] += ' ' + s;
      else if (s) out.push(s);
    }
    return out.flatMap((p) => {
      const cut = [];
      while (p.length > 300) { const at = p.lastIndexOf(' ', 300); cut.push(p.slice(0, at > 0 ? at : 300)); p = p.slice(at > 0 ? at + 1 : 300); }
      cut.push(p);
      return cut;
    });
  }
  // Replies are read in af_heart where the model has it; a model with other
  // voices (or one listed without them that is not Kokoro) speaks in its own default.
  function replyVoice(model) {
    const meta = model.meta || {};
    const voices = meta.takes && meta.takes.voices;
    if (Array.isArray(voices)) return voices.includes('af_heart') ? 'af_heart' : undefined;
    return !meta.backend || meta.backend === 'Kokoro' ? 'af_heart' : undefined;
  }
  async function speak(text) {
    const model = speechModels()[0];
    const list = model ? pieces(speakable(text)) : [];
    const fetchPiece = (p) => api('/v1/audio/speech', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ model: model.id, input: p, voice: replyVoice(model) }) })
      .then((r) => (r.ok ? r.blob() : null)).catch(() => null);
    let pending = list.length ? fetchPiece(list[0]) : null;
    for (let i = 0; i < list.length && state === 'speaking'; i++) {
      const blob = await pending;
      pending = i + 1 < list.length ? fetchPiece(list[i + 1]) : null;
      if (!blob || state !== 'speaking') continue;
      audio = new Audio(URL.createObjectURL(blob));
      await new Promise((done) => { audio.onended = done; audio.onerror = done; audio.play().catch(done); });
    }
    if (state === 'speaking') go('spoken');
  }
  if (Recognition) {
    $('voice').hidden = false;
    recognition = new Recognition();
    recognition.lang = navigator.language;
    recognition.interimResults = true;
    recognition.onresult = (e) => {
      const r = e.results[e.results.length - 1];
      $('input').value = r[0].transcript;
      if (r.isFinal) { go('transcript'); send(); }
    };
    recognition.onend = () => { if (state === 'listening') { try { recognition.start(); } catch (e) { /* retried */ } } };
    recognition.onerror = (e) => {
      if (e.error === 'not-allowed') { $('status').textContent = 'microphone blocked — allow it in the browser'; go('disable'); }
    };
    $('voice').addEventListener('click', () => go(state === 'off' ? 'enable' : 'disable'));
  }
  return {
    reply(text) { if (state === 'thinking') { go('reply'); speak(text); } },
    failed() { if (state === 'thinking') go('error'); },
    stop() { if (state === 'speaking') go('spoken'); },
  };
})();

// ---------------------------------------------------------------- tabs and wiring

function showTab(name) {
  for (const tab of ['chat', 'monitor', 'api']) $('tab-' + tab).hidden = tab !== name;
  for (const b of document.querySelectorAll('.nav')) b.classList.toggle('active', b.dataset.tab === name);
  if (location.hash.slice(1) !== name) history_replaceHash(name);
}

// Below 820 px the sidebar lies over the page: there it starts hidden and
// steps aside once a conversation or a tab is chosen.
const narrowScreen = window.matchMedia('(max-width: 820px)');

function showSidebar(shown) {
  $('sidebar').classList.toggle('hidden', !shown);
  $('show-sidebar').hidden = shown;
}

function asideOnNarrowScreens() {
  if (narrowScreen.matches) showSidebar(false);
}

function history_replaceHash(name) {
  window.history.replaceState(null, '', '#' + name);
}

function tabFromHash() {
  const name = location.hash.slice(1);
  return ['chat', 'monitor', 'api'].includes(name) ? name : 'chat';
}

function buildApiTab() {
  for (const entry of document.querySelectorAll('.api-entry')) {
    entry.dataset.description = entry.textContent;
    const { method, path } = entry.dataset;
    const linked = method === 'GET' && entry.closest('.api-group').querySelector('h3').textContent === 'Discovery';
    entry.replaceChildren(el('span', { class: 'method' }, method), linked ? el('a', { class: 'path', href: path }, path) : el('span', { class: 'path' }, path), el('span', {}, entry.dataset.description));
  }
}

function wire() {
  $('transcripts').addEventListener('scroll', transcriptScrolled);
  transcriptGrowth.observe($('transcripts'));
  $('send').addEventListener('click', send);
  $('stop').addEventListener('click', () => { if (current.controller) current.controller.abort(); voice.stop(); });
  $('input').addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } });
  $('input').addEventListener('input', () => { const t = $('input'); t.style.height = 'auto'; t.style.height = Math.min(200, t.scrollHeight) + 'px'; });
  $('attach').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', async () => {
    for (const file of $('file').files) attachments.push(await new Promise((done) => { const r = new FileReader(); r.onload = () => done(r.result); r.readAsDataURL(file); }));
    $('file').value = '';
    renderThumbs();
  });
  $('model-button').addEventListener('click', () => { const menu = $('model-menu'); menu.hidden = !menu.hidden; if (!menu.hidden) renderModelMenu(); });
  $('nav-new').addEventListener('click', () => {
    openConversation(current && !current.turns.length ? current : newConversation());
    asideOnNarrowScreens();
  });
  for (const b of document.querySelectorAll('.nav[data-tab]')) b.addEventListener('click', () => { showTab(b.dataset.tab); asideOnNarrowScreens(); });
  $('hide-sidebar').addEventListener('click', () => showSidebar(false));
  $('show-sidebar').addEventListener('click', () => showSidebar(true));
  window.addEventListener('hashchange', () => showTab(tabFromHash()));
}

buildApiTab();
wire();
asideOnNarrowScreens();
$('metrics-hint').hidden = Boolean($('metrics-panel'));
openConversation(newConversation());
showTab(tabFromHash());
refreshModels();
refreshMemory();
setInterval(refreshMemory, 5000);
setInterval(() => { if (![...conversations.values()].some((c) => c.busy)) refreshModels(); }, 15000);
