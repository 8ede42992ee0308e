// The page's side of an answer's Markdown: what a bubble shows of its
// answer's pieces (from the worker of markdown.js), and the slices in which
// the page puts renders in. Runs in the page only, after markdown.js.
(function (scope) {
  'use strict';

  // What one bubble shows of its answer's pieces: each piece's nodes, kept
  // while the piece stays the same. `update(pieces)` answers a job that
  // sanitises the new and changed pieces (and a table's or list's new and
  // changed items), in order, a batch at a time: `job.run(ms)` goes on for
  // about `ms` and answers whether it is done. Nodes come only from
  // `sanitize`, each batch parsed alone; pieces that are cut apart never
  // leave an element open, so each parses as it does in the whole.
  // Between runs the box holds the new nodes up to where the job got,
  // then the old ones. A drawing anew is made outside the page and put in
  // whole once it is made: until then the box keeps what it showed (the
  // answer's text), and the page lays out nothing of the drawing while it is
  // made (a long box is laid out all over for each change to it).

  // Marks the cut between two pieces sanitised in one batch; the answer
  // cannot write one, since it does not know the value.
  var CUT_ATTR = 'data-velk-cut';
  var cutValue = null;

  function cutMark() {
    if (!cutValue) {
      var bytes = new Uint8Array(12);
      scope.crypto.getRandomValues(bytes);
      cutValue = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
    }
    return cutValue;
  }

  function isCut(node) {
    return node.nodeType === 1 && node.getAttribute(CUT_ATTR) === cutMark();
  }

  // The markup of a cut where the pieces go: between blocks, rows or items.
  function cutHtml(wrap) {
    var inner = wrap && wrap[wrap.length - 1];
    var tag = !wrap ? 'hr' : inner === 'tbody' ? 'tr' : inner === 'p' ? 'span' : 'li';
    return '<' + tag + ' ' + CUT_ATTR + '="' + cutMark() + '">' + (tag === 'hr' ? '' : '</' + tag + '>');
  }

  function Drawing(box, sanitize) {
    this.box = box;
    this.sanitize = sanitize;
    // The pieces drawn, each with its nodes; null while the box holds
    // anything else (the answer's text).
    this.drawn = null;
    // Characters of markup a batch takes, tuned to about its time.
    this.batchChars = 4096;
  }

  // The box holds something else now: the next update draws it all anew.
  Drawing.prototype.forget = function () {
    this.drawn = null;
  };

  function samePlain(a, b) {
    return a && !a.items && !b.items && a.html === b.html;
  }

  function sameFrame(a, b) {
    return a && a.items && b.items && a.open === b.open && a.close === b.close && a.wrap.join() === b.wrap.join();
  }

  Drawing.prototype.update = function (pieces) {
    var old = this.drawn;
    var next = pieces.map(function (piece, i) {
      var was = old && old[i];
      if (samePlain(was, piece)) return was;
      if (sameFrame(was, piece)) {
        return {
          open: piece.open, close: piece.close, wrap: piece.wrap, nodes: was.nodes, parent: was.parent, start: was.start,
          items: piece.items.map(function (html, k) {
            var item = was.items[k];
            return item && item.html === html ? item : { html: html, nodes: null };
          })
        };
      }
      if (piece.items) {
        return {
          open: piece.open, close: piece.close, wrap: piece.wrap, nodes: null, parent: null, start: null,
          items: piece.items.map(function (html) { return { html: html, nodes: null }; })
        };
      }
      return { html: piece.html, nodes: null };
    });
    return new DrawJob(this, next, old === null);
  };

  function DrawJob(drawing, next, fresh) {
    this.drawing = drawing;
    this.next = next;
    this.fresh = fresh;
    this.steps = this._steps();
    this.done = false;
  }

  DrawJob.prototype.run = function (ms) {
    var until = scope.performance.now() + ms;
    while (!this.done) {
      if (this.steps.next().done) {
        this.done = true;
        this.drawing.drawn = this.next;
        break;
      }
      if (scope.performance.now() >= until) break;
    }
    return this.done;
  };

  function lastOf(nodes) {
    return nodes && nodes.length ? nodes[nodes.length - 1] : null;
  }

  // Removes what stands in `parent` after `after` (from its first child
  // when null) and before `before` (to its end when null).
  function clearBetween(parent, after, before) {
    var node = after ? after.nextSibling : parent.firstChild;
    while (node && node !== before) {
      var gone = node;
      node = node.nextSibling;
      parent.removeChild(gone);
    }
  }

  function insertAfter(parent, after, nodes) {
    var before = after ? after.nextSibling : parent.firstChild;
    nodes.forEach(function (node) { parent.insertBefore(node, before); });
  }

  // Each step one batch: the steps walk the pieces in order, a cursor at
  // the last node put in place.
  DrawJob.prototype._steps = function* () {
    var drawing = this.drawing;
    var next = this.next;
    var box = this.fresh ? drawing.box.ownerDocument.createDocumentFragment() : drawing.box;
    var cursor = null;
    for (var i = 0; i < next.length;) {
      var entry = next[i];
      if (entry.nodes && !entry.items) {
        if (entry.nodes.length) {
          clearBetween(box, cursor, entry.nodes[0]);
          cursor = lastOf(entry.nodes);
        }
        i++;
        continue;
      }
      // A table or list drawn before, or one too long for a batch: its
      // frame, then its items in batches of their own.
      if (entry.items && (entry.nodes || entryHtml(entry).length > drawing.batchChars)) {
        if (entry.nodes) {
          clearBetween(box, cursor, entry.nodes[0]);
        } else if (!this._frame(entry)) {
          // Not of the shape its items go into: one piece, whole.
          next[i] = { html: entryHtml(entry), nodes: null };
          continue;
        } else {
          insertAfter(box, cursor, entry.nodes);
        }
        cursor = lastOf(entry.nodes) || cursor;
        yield* this._items(entry);
        i++;
        continue;
      }
      // New pieces, as many in one batch as its size allows; a new table or
      // list comes whole, its items cut apart within it.
      var batch = [];
      var chars = 0;
      while (i < next.length && !next[i].nodes && (batch.length === 0 || chars + entryHtml(next[i]).length <= drawing.batchChars)) {
        batch.push(next[i]);
        chars += entryHtml(next[i]).length;
        i++;
      }
      var made = this._makeTop(batch);
      insertAfter(box, cursor, made);
      cursor = lastOf(made) || cursor;
      yield;
    }
    clearBetween(box, cursor, null);
    if (this.fresh) drawing.box.replaceChildren(box);
  };

  // New pieces at the top of the box, tables and lists among them, in one
  // parse; should their cuts not come back as they went in, each goes alone.
  DrawJob.prototype._makeTop = function (batch) {
    var drawing = this.drawing;
    var started = scope.performance.now();
    var top = cutHtml(null);
    var html = batch.map(function (unit) {
      if (!unit.items) return unit.html;
      var cut = cutHtml(unit.wrap);
      return unit.open + cut + unit.items.map(function (item) { return item.html; }).join(cut) + unit.close;
    }).join(top);
    var groups = [[]];
    Array.prototype.forEach.call(drawing.sanitize(html).childNodes, function (node) {
      if (isCut(node)) groups.push([]);
      else groups[groups.length - 1].push(node);
    });
    var whole = groups.length === batch.length && batch.every(function (unit, k) {
      return !unit.items || placeItems(unit, groups[k]);
    });
    if (!whole) {
      groups = batch.map(function (unit) {
        if (unit.items) {
          unit.nodes = null;
          if (this._frame(unit)) {
            this._make(unit.items, unit.wrap).forEach(function (node) { unit.parent.appendChild(node); });
            return unit.nodes;
          }
          unit.html = entryHtml(unit);
          delete unit.items;
        }
        return this._make([unit], null);
      }, this);
    }
    var all = [];
    batch.forEach(function (unit, k) {
      unit.nodes = groups[k];
      all.push.apply(all, groups[k]);
    });
    tune(drawing, html.length, scope.performance.now() - started);
    return all;
  };

  function entryHtml(entry) {
    if (!entry.items) return entry.html;
    return entry.open + entry.items.map(function (item) { return item.html; }).join('') + entry.close;
  }

  // Where the items of a table or list go among its nodes (the table's
  // body, the list itself), or null when the sanitiser left no such place.
  function itemsParent(nodes, wrap) {
    var parent = null;
    nodes.forEach(function (node) {
      if (!parent && node.nodeType === 1 && node.localName === wrap[0]) parent = node;
    });
    for (var k = 1; parent && k < wrap.length; k++) {
      var inner = parent.lastElementChild;
      parent = inner && inner.localName === wrap[k] ? inner : null;
    }
    return parent;
  }

  // A table's or list's nodes, sanitised whole with a cut before each of
  // its items: finds where its items went and gives each its own.
  function placeItems(unit, nodes) {
    var parent = itemsParent(nodes, unit.wrap);
    if (!parent) return false;
    var groups = [[]];
    var cuts = [];
    Array.prototype.forEach.call(parent.childNodes, function (node) {
      if (isCut(node)) {
        cuts.push(node);
        groups.push([]);
      } else {
        groups[groups.length - 1].push(node);
      }
    });
    if (groups.length !== unit.items.length + 1) return false;
    cuts.forEach(function (cut) { parent.removeChild(cut); });
    unit.parent = parent;
    unit.start = lastOf(groups[0]);
    unit.items.forEach(function (item, k) { item.nodes = groups[k + 1]; });
    return true;
  }

  function tune(drawing, chars, took) {
    if (chars >= drawing.batchChars / 2 && took > 0) {
      drawing.batchChars = Math.max(512, Math.min(65536, Math.round(chars * BATCH_MS / took)));
    }
  }

  // A new table or list, without its items: answers false when its frame
  // comes back from the sanitiser without the element its items go in.
  DrawJob.prototype._frame = function (entry) {
    var nodes = Array.prototype.slice.call(this.drawing.sanitize(entry.open + entry.close).childNodes);
    var parent = itemsParent(nodes, entry.wrap);
    if (!parent) return false;
    entry.nodes = nodes;
    entry.parent = parent;
    entry.start = parent.lastChild;
    return true;
  };

  DrawJob.prototype._items = function* (entry) {
    var drawing = this.drawing;
    var parent = entry.parent;
    var items = entry.items;
    var cursor = entry.start;
    for (var k = 0; k < items.length;) {
      var item = items[k];
      if (item.nodes) {
        if (item.nodes.length) {
          clearBetween(parent, cursor, item.nodes[0]);
          cursor = lastOf(item.nodes);
        }
        k++;
        continue;
      }
      var batch = [];
      var chars = 0;
      while (k < items.length && !items[k].nodes && (batch.length === 0 || chars + items[k].html.length <= drawing.batchChars)) {
        batch.push(items[k]);
        chars += items[k].html.length;
        k++;
      }
      var made = this._make(batch, entry.wrap);
      insertAfter(parent, cursor, made);
      cursor = lastOf(made) || cursor;
      yield;
    }
    clearBetween(parent, cursor, null);
  };

  // Sanitises a batch of pieces (items of `wrap` when given) in one parse,
  // cut apart by marks; answers the nodes of all, each piece given its own.
  // Should the marks not come back one between each two, each piece is
  // sanitised alone.
  DrawJob.prototype._make = function (batch, wrap) {
    var drawing = this.drawing;
    var started = scope.performance.now();
    var open = wrap ? wrap.map(function (tag) { return '<' + tag + '>'; }).join('') : '';
    var close = wrap ? wrap.slice().reverse().map(function (tag) { return '</' + tag + '>'; }).join('') : '';
    var inside = function (fragment) {
      var node = fragment;
      for (var k = 0; wrap && node && k < wrap.length; k++) {
        var found = null;
        for (var c = node.firstChild; c; c = c.nextSibling) {
          if (c.nodeType === 1 && c.localName === wrap[k]) found = c;
        }
        node = found;
      }
      return node ? Array.prototype.slice.call(node.childNodes) : [];
    };
    var html = batch.map(function (piece) { return piece.html; });
    var nodes = inside(drawing.sanitize(open + html.join(cutHtml(wrap)) + close));
    var groups = [[]];
    nodes.forEach(function (node) {
      if (isCut(node)) groups.push([]);
      else groups[groups.length - 1].push(node);
    });
    if (groups.length !== batch.length) {
      groups = batch.map(function (piece) { return inside(drawing.sanitize(open + piece.html + close)); });
    }
    var all = [];
    batch.forEach(function (piece, k) {
      piece.nodes = groups[k];
      all.push.apply(all, groups[k]);
    });
    tune(drawing, html.join('').length, scope.performance.now() - started);
    return all;
  };

  // About how long one batch may take the page.
  var BATCH_MS = 4;

  // ---- slices ------------------------------------------------------------
  //
  // The drawings being put in share one slice of the page at a time, each
  // slice a task of its own, so that what waits for the page (input,
  // timers, a frame) comes between two. Not at each frame: frames may come
  // far apart (a hidden window, a slow display). A slice serves the best
  // ranked first and goes on with the next while its time lasts; a slice is
  // posted only while something is left to put in.
  //
  // An item: rank() (0 or less once it is no longer wanted: it fails),
  // waits() (true while it may not be put in: `wakeSlices()` when it may),
  // run(ms) (puts in for about `ms`, answers whether it is done), done(),
  // fail(error) (error undefined when it was no longer wanted).
  var SLICE_MS = 8;
  var putting = [];
  var slicing = false;
  var channel = null;

  function post() {
    if (slicing) return;
    slicing = true;
    if (!channel && typeof scope.MessageChannel === 'function') {
      channel = new scope.MessageChannel();
      channel.port1.onmessage = slice;
    }
    if (channel) channel.port2.postMessage(0);
    else scope.setTimeout(slice, 0);
  }

  function putIn(item) {
    putting.push(item);
    post();
  }

  // The best ranked item that may be put in now, once those no longer
  // wanted have failed.
  function pick() {
    var best = null;
    var bestRank = 0;
    putting = putting.filter(function (item) {
      var rank = item.rank();
      if (!(rank > 0)) {
        item.fail();
        return false;
      }
      if (rank > bestRank && !(item.waits && item.waits())) {
        best = item;
        bestRank = rank;
      }
      return true;
    });
    return best;
  }

  function slice() {
    slicing = false;
    var until = scope.performance.now() + SLICE_MS;
    for (;;) {
      var best = pick();
      var left = until - scope.performance.now();
      if (!best) return;
      if (left <= 0) break;
      var finished;
      try {
        finished = best.run(left);
      } catch (e) {
        // The others go on; this one fails.
        putting.splice(putting.indexOf(best), 1);
        best.fail(e);
        continue;
      }
      if (!finished) break;
      putting.splice(putting.indexOf(best), 1);
      best.done();
    }
    if (putting.length) post();
  }

  // What waited may be put in now.
  function wakeSlices() {
    if (putting.length) post();
  }

  scope.VelkMarkdown.Drawing = Drawing;
  scope.VelkMarkdown.putIn = putIn;
  scope.VelkMarkdown.wakeSlices = wakeSlices;
})(self);
