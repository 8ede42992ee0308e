'use strict';
// The HTTPS stand-in for the outside servers (Tessmar, identity provider,
// update host): records every request and answers what each test scripts.

const https = require('node:https');

const DEFAULT_PORT = Number(process.env.VELK_STANDIN_PORT || 9443);

// Writes a scripted reply: a function (req, res, body) or
// { status, headers, body, json }.
function answer(reply, req, res, body) {
  if (typeof reply === 'function') return reply(req, res, body);
  const headers = { ...(reply.headers || {}) };
  let payload = reply.body !== undefined ? reply.body : '';
  if (reply.json !== undefined) {
    payload = JSON.stringify(reply.json);
    headers['content-type'] = headers['content-type'] || 'application/json';
  }
  res.writeHead(reply.status || 200, headers);
  res.end(payload);
  return undefined;
}

// Replies in turn, then the last one again.
function sequence(replies) {
  if (!replies.length) throw new Error('sequence needs at least one reply');
  let next = 0;
  const reply = (req, res, body) => {
    const r = replies[Math.min(next, replies.length - 1)];
    next += 1;
    return answer(r, req, res, body);
  };
  Object.defineProperty(reply, 'count', { get: () => next });
  return reply;
}

// Promises that `count()` has reached n, kept by a reply that counts its
// requests; `notify()` after each one.
function arrivals(count) {
  const watchers = [];
  const notify = () => {
    for (let i = watchers.length - 1; i >= 0; i--) {
      if (count() >= watchers[i].n) {
        watchers[i].resolve();
        watchers.splice(i, 1);
      }
    }
  };
  const arrived = (n = 1) => new Promise((resolve) => { watchers.push({ n, resolve }); notify(); });
  return { notify, arrived };
}

// A reply held until the test releases it. `arrived(n)` resolves once n
// requests have reached it; `release()` answers every waiting request (and
// any later one at once); `releaseOne()` answers the oldest waiting one.
function hold(reply) {
  const waiting = [];
  let seen = 0;
  let open = false;
  const { notify, arrived } = arrivals(() => seen);
  const held = (req, res, body) => {
    seen += 1;
    if (open) answer(reply, req, res, body);
    else waiting.push(() => answer(reply, req, res, body));
    notify();
  };
  held.arrived = arrived;
  held.releaseOne = () => { const w = waiting.shift(); if (w) w(); return !!w; };
  held.release = () => { open = true; while (waiting.length) waiting.shift()(); };
  Object.defineProperty(held, 'waiting', { get: () => waiting.length });
  Object.defineProperty(held, 'count', { get: () => seen });
  return held;
}

// One server-sent event carrying `payload` (an object becomes its JSON).
function sseData(payload) {
  return 'data: ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)) + '\n\n';
}

// A point in a streamed reply where writing stops until the test opens it.
// `arrived` resolves once the stream has written everything before it.
function gate() {
  let open;
  let reach;
  const opened = new Promise((resolve) => { open = resolve; });
  const arrived = new Promise((resolve) => { reach = resolve; });
  return { isGate: true, open: () => open(), arrived, _reach: () => reach(), _opened: opened };
}

// An event-stream reply written piece by piece: each text of `parts` is its
// own write (`gapMs` apart, so each reaches the client as a chunk of its
// own); a gate() holds the rest until it is opened. `done` resolves when the
// reply has ended; a client that went away ends it early.
function streamed(parts, { status = 200, headers = {}, gapMs = 15 } = {}) {
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  const reply = async (req, res) => {
    res.writeHead(status, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...headers });
    let closed = false;
    res.on('close', () => { closed = true; });
    for (const part of parts) {
      if (closed) break;
      if (part && part.isGate) {
        part._reach();
        await part._opened;
        continue;
      }
      res.write(part);
      await new Promise((resolve) => setTimeout(resolve, gapMs));
    }
    if (!closed) res.end();
    finish();
  };
  reply.done = done;
  return reply;
}

// Replies taken in turn from a queue the test fills with push(); a request
// that finds it empty waits for the next push. `bodies` holds each request's
// body parsed as JSON; `arrived(n)` resolves once n requests came.
function queue() {
  const replies = [];
  const waiting = [];
  const bodies = [];
  const { notify, arrived } = arrivals(() => bodies.length);
  const queued = (req, res, body) => {
    let parsed = null;
    try { parsed = JSON.parse(body.toString()); } catch (e) { parsed = null; }
    bodies.push(parsed);
    notify();
    if (replies.length) return answer(replies.shift(), req, res, body);
    waiting.push((reply) => answer(reply, req, res, body));
    return undefined;
  };
  queued.push = (...more) => {
    for (const reply of more) {
      if (waiting.length) waiting.shift()(reply);
      else replies.push(reply);
    }
    return queued;
  };
  queued.arrived = arrived;
  queued.bodies = bodies;
  Object.defineProperty(queued, 'count', { get: () => bodies.length });
  Object.defineProperty(queued, 'pending', { get: () => replies.length });
  return queued;
}

// The parts of a multipart/form-data body: { name, filename, type, data, text }.
function parseMultipart(headers, body) {
  const type = String(headers['content-type'] || '');
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(type);
  if (!/^multipart\/form-data/i.test(type) || !m) throw new Error('not multipart/form-data: ' + type);
  const delimiter = Buffer.from('--' + (m[1] || m[2]).trim());
  const parts = [];
  let at = body.indexOf(delimiter);
  if (at < 0) throw new Error('no multipart boundary in the body');
  for (;;) {
    at += delimiter.length;
    if (body.slice(at, at + 2).toString() === '--') break;
    at += 2; // CRLF after the delimiter
    const headEnd = body.indexOf('\r\n\r\n', at);
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd);
    if (headEnd < 0 || next < 0) throw new Error('truncated multipart body');
    const head = body.slice(at, headEnd).toString();
    const data = body.slice(headEnd + 4, next);
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head);
    const name = disposition && /\bname="([^"]*)"/i.exec(disposition[1]);
    const filename = disposition && /\bfilename="([^"]*)"/i.exec(disposition[1]);
    const partType = /content-type:\s*([^\r\n]*)/i.exec(head);
    parts.push({
      name: name ? name[1] : null,
      filename: filename ? filename[1] : null,
      type: partType ? partType[1].trim() : null,
      data,
      text: data.toString('utf8')
    });
    at = next + 2;
  }
  return parts;
}

class StandIn {
  constructor({ tls, port = DEFAULT_PORT }) {
    this.tls = tls;
    this.port = port;
    this.routes = [];
    this.requests = [];
    this.server = null;
    this.sockets = new Set();
  }

  get origin() { return 'https://localhost:' + this.port; }

  // `reply` is a function (req, res, body) or { status, headers, body, json };
  // a later route for the same request wins.
  on(method, path, reply) {
    this.routes.unshift({ method, path, reply });
    return this;
  }

  reset() {
    this.routes = [];
    this.requests = [];
  }

  sequence(replies) { return sequence(replies); }
  hold(reply) { return hold(reply); }
  queue() { return queue(); }
  streamed(parts, options) { return streamed(parts, options); }
  gate() { return gate(); }
  // The parts of a recorded request's multipart body.
  parts(request) { return parseMultipart(request.headers, request.body); }

  // Recorded requests for one method and path (without the query).
  named(method, path) {
    return this.requests.filter((r) => (method === '*' || r.method === method) && r.path.split('?')[0] === path);
  }

  start() {
    this.server = https.createServer({ key: this.tls.key, cert: this.tls.cert }, (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        this.requests.push({ method: req.method, path: req.url, headers: req.headers, body });
        const pathOnly = req.url.split('?')[0];
        const route = this.routes.find((r) => (r.method === '*' || r.method === req.method) &&
          (r.path instanceof RegExp ? r.path.test(pathOnly) : r.path === pathOnly));
        if (!route) {
          res.writeHead(404, { 'content-type': 'text/plain' });
          res.end('no scripted reply for ' + req.method + ' ' + req.url);
          return;
        }
        answer(route.reply, req, res, body);
      });
    });
    // Every connection, also one still in its TLS handshake, so that close()
    // can end them all.
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  // Stops listening and ends every connection, held replies included.
  close() {
    return new Promise((resolve) => {
      if (!this.server) return resolve();
      const server = this.server;
      this.server = null;
      server.close(() => resolve());
      for (const socket of this.sockets) socket.destroy();
    });
  }
}

module.exports = { StandIn, DEFAULT_PORT, answer, sequence, hold, parseMultipart, sseData, gate, streamed, queue };
