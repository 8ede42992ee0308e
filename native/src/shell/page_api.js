// The page API, injected at document start into our own origin's top frame.
(function () {
  'use strict';
  if (window.top !== window || window.location.protocol !== 'velk:' ||
      window.location.host !== 'localhost' || window.__VELK__) {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velk;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);

  function errorText(e) {
    return typeof e === 'string' ? e : String((e && e.message) || e);
  }

  // Resolves with the JSON result; rejects with the error text.
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, function (e) {
      throw errorText(e);
    });
  }

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function abortError() {
    return new DOMException('The operation was aborted.', 'AbortError');
  }

  var NULL_BODY = [101, 103, 204, 205, 304];

  // multipart/form-data as the browser writes it. WebKit cannot read a
  // FormData's Blobs back through `new Request(...)` on our scheme, so the
  // form is encoded here.
  async function encodeForm(form) {
    var random = new Uint8Array(12);
    crypto.getRandomValues(random);
    var boundary = '----VelkFormBoundary' + Array.prototype.map.call(random, function (b) {
      return (b < 16 ? '0' : '') + b.toString(16);
    }).join('');
    var escape = function (s) {
      return String(s).replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
    };
    var encoder = new TextEncoder();
    var parts = [];
    var entries = Array.from(form.entries());
    for (var i = 0; i < entries.length; i++) {
      var name = entries[i][0];
      var value = entries[i][1];
      var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + escape(name) + '"';
      if (typeof value === 'string') {
        parts.push(encoder.encode(head + '\r\n\r\n' + value + '\r\n'));
      } else {
        head += '; filename="' + escape(value.name || 'blob') + '"\r\nContent-Type: ' +
          (value.type || 'application/octet-stream') + '\r\n\r\n';
        parts.push(encoder.encode(head));
        parts.push(new Uint8Array(await value.arrayBuffer()));
        parts.push(encoder.encode('\r\n'));
      }
    }
    parts.push(encoder.encode('--' + boundary + '--\r\n'));
    var size = parts.reduce(function (n, p) { return n + p.length; }, 0);
    var bytes = new Uint8Array(size);
    var at = 0;
    parts.forEach(function (p) { bytes.set(p, at); at += p.length; });
    return { bytes: bytes, type: 'multipart/form-data; boundary=' + boundary };
  }

  async function httpFetch(input, init) {
    init = init || {};
    var isRequest = input instanceof Request;
    var signal = init.signal || (isRequest ? input.signal : null);
    if (signal && signal.aborted) throw abortError();

    var url = isRequest ? input.url : (input instanceof URL ? input.href : String(input));
    var method = String(init.method || (isRequest ? input.method : 'GET')).toUpperCase();
    var headers = new Headers(init.headers !== undefined ? init.headers : (isRequest ? input.headers : undefined));
    var body = init.body !== undefined ? init.body : null;
    if (body == null && isRequest && input.body) body = await input.clone().arrayBuffer();

    var data = null;
    if (body instanceof FormData) {
      var form = await encodeForm(body);
      data = form.bytes;
      headers.set('content-type', form.type);
    } else if (body != null) {
      // The browser's own serialisation: strings, bytes, Blobs, URLSearchParams.
      var serialised = new Request('https://velk.invalid/', { method: 'POST', body: body });
      data = new Uint8Array(await serialised.arrayBuffer());
      var type = serialised.headers.get('content-type');
      if (type && !headers.has('content-type')) headers.set('content-type', type);
    }
    var pairs = [];
    headers.forEach(function (value, name) { pairs.push([name, value]); });

    var rid = await invoke('plugin:http|fetch', {
      clientConfig: { method: method, url: url, headers: pairs, data: data ? toBase64(data) : null }
    });

    var aborted = false;
    var onAbort = function () {
      aborted = true;
      invoke('plugin:http|fetch_cancel', { rid: rid }).catch(function () {});
    };
    if (signal) signal.addEventListener('abort', onAbort);
    if (signal && signal.aborted) onAbort();

    var head;
    try {
      head = await invoke('plugin:http|fetch_send', { rid: rid });
    } catch (e) {
      if (aborted) throw abortError();
      throw e;
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
    }
    if (aborted) throw abortError();

    var bodyRid = head.rid;
    var done = false;
    var release = function () {
      if (done) return Promise.resolve();
      done = true;
      return invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(function () {});
    };
    var stream = null;
    if (NULL_BODY.indexOf(head.status) >= 0) {
      release();
    } else {
      var controller = null;
      var onBodyAbort = function () {
        release();
        if (controller) {
          try { controller.error(abortError()); } catch (e) { /* already closed */ }
        }
      };
      if (signal) signal.addEventListener('abort', onBodyAbort);
      stream = new ReadableStream({
        start: function (c) { controller = c; },
        pull: function (c) {
          if (done) return undefined;
          return invoke('plugin:http|fetch_read_body', { rid: bodyRid }).then(function (chunk) {
            if (done) return;
            if (chunk.done) {
              done = true;
              if (signal) signal.removeEventListener('abort', onBodyAbort);
              c.close();
            } else {
              c.enqueue(fromBase64(chunk.data));
            }
          }, function (e) {
            done = true;
            c.error(e);
          });
        },
        cancel: function () { return release(); }
      });
    }
    var response = new Response(stream, {
      status: head.status,
      statusText: head.statusText,
      headers: head.headers
    });
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  }

  function wrapUpdate(u) {
    if (!u) return null;
    var call = function (op) {
      return function () { return invoke('plugin:updater|' + op, { rid: u.rid }); };
    };
    return {
      version: u.version,
      currentVersion: u.current_version,
      notes: u.notes,
      body: u.notes,
      date: u.pub_date,
      download: call('download'),
      install: call('install'),
      downloadAndInstall: call('download_and_install')
    };
  }

  var api = Object.freeze({
    invoke: invoke,
    http: Object.freeze({ fetch: httpFetch }),
    opener: Object.freeze({
      open: function (url) { return invoke('plugin:shell|open', { path: String(url) }); }
    }),
    updater: Object.freeze({
      check: function () { return invoke('plugin:updater|check', {}).then(wrapUpdate); }
    })
  });
  Object.defineProperty(window, '__VELK__', { value: api, enumerable: true });
  Object.defineProperty(window, '__VELK_HTTP__', {
    value: Object.freeze({ fetch: httpFetch }),
    enumerable: true
  });
})();
