'use strict';
// The HTTPS stand-in for the outside servers (Tessmar, identity provider,
// update host): records every request and answers what each test scripts.

const https = require('node:https');

const DEFAULT_PORT = Number(process.env.VELK_STANDIN_PORT || 9443);

class StandIn {
  constructor({ tls, port = DEFAULT_PORT }) {
    this.tls = tls;
    this.port = port;
    this.routes = [];
    this.requests = [];
    this.server = null;
  }

  get origin() { return 'https://localhost:' + this.port; }

  // `reply` is a function (req, res, body) or { status, headers, body, json }.
  on(method, path, reply) {
    this.routes.unshift({ method, path, reply });
    return this;
  }

  reset() {
    this.routes = [];
    this.requests = [];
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
        if (typeof route.reply === 'function') return route.reply(req, res, body);
        const r = route.reply;
        const headers = { ...(r.headers || {}) };
        let payload = r.body !== undefined ? r.body : '';
        if (r.json !== undefined) {
          payload = JSON.stringify(r.json);
          headers['content-type'] = headers['content-type'] || 'application/json';
        }
        res.writeHead(r.status || 200, headers);
        res.end(payload);
      });
    });
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', () => resolve(this));
    });
  }

  close() {
    return new Promise((resolve) => {
      if (!this.server) return resolve();
      this.server.closeAllConnections();
      this.server.close(() => resolve());
    });
  }
}

module.exports = { StandIn, DEFAULT_PORT };
