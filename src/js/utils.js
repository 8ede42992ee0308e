// Helpers shared by every page area: escaping, formatting, badges, the diff
// table and the shared confirmation dialog.
(function () {
  'use strict';

  var ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  // The text of a failure: a rejection of the page API is the text itself.
  function errorText(e) {
    if (typeof e === 'string') return e;
    return String((e && e.message) || e);
  }

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, function (c) { return ENTITIES[c]; });
  }

  // Markdown that the page did not write (a model's answer) as nodes that
  // stay inside their own box: nothing that styles, labels or submits (a label
  // clicks the control its `for` names, anywhere in the page), nothing that
  // names another element for assistive technology (it could lend the answer's
  // words to the consent dialog's buttons), no ids or names for the page's
  // lookups, no page classes, no SVG or MathML. The nodes are the sanitiser's
  // own tree: markup that does not come back the same from a second parse
  // (a list item foster-parented out of a table) cannot move out of the box.
  // Parsed as the body's content from its first tag, so that a piece of an
  // answer parses alone as it does within the whole (a leading `<title>`
  // would otherwise go to a head that is thrown away).
  var MARKDOWN_CONFIG = {
    FORCE_BODY: true,
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'link', 'label', 'form', 'button', 'select', 'textarea', 'dialog'],
    FORBID_ATTR: ['id', 'name', 'style', 'for', 'form', 'formaction', 'aria-owns', 'aria-labelledby',
      'aria-describedby', 'aria-controls', 'aria-activedescendant', 'aria-flowto', 'aria-details',
      'aria-errormessage', 'aria-actions', 'headers', 'list'],
    RETURN_DOM_FRAGMENT: true
  };
  var markdownPurifier = null;

  // A task list's box: a disabled checkbox shows done or open and is no control.
  function isTaskBox(node) {
    return String(node.getAttribute('type')).toLowerCase() === 'checkbox' && node.hasAttribute('disabled');
  }

  function purifier() {
    if (markdownPurifier) return markdownPurifier;
    // An instance of its own, so that its hooks reach no other caller.
    markdownPurifier = DOMPurify(window);
    markdownPurifier.addHook('uponSanitizeAttribute', function (node, data) {
      if (data.attrName !== 'class') return;
      // Code blocks keep the language marked gives them, nothing else.
      var kept = node.nodeName === 'CODE' ? String(data.attrValue).split(/\s+/).filter(function (c) {
        return /^language-[\w+#.-]+$/.test(c);
      }) : [];
      if (kept.length) data.attrValue = kept.join(' ');
      else data.keepAttr = false;
    });
    // Checked once its attributes are final: any other input goes.
    markdownPurifier.addHook('afterSanitizeAttributes', function (node) {
      if (node.nodeName === 'INPUT' && !isTaskBox(node) && node.parentNode) node.parentNode.removeChild(node);
    });
    return markdownPurifier;
  }

  // HTML that marked made of a model's answer (VelkMarkdown.toHtml, on the
  // page or in its worker) as a DocumentFragment, to be appended as it is
  // (never serialised and parsed again).
  function sanitizeMarkdown(html) {
    // Markup the parser makes no body of (a `<frameset>` first) has nothing to show.
    return purifier().sanitize(String(html), MARKDOWN_CONFIG) || document.createDocumentFragment();
  }

  // Markdown as nodes, on the page's own thread. Throws for an answer nested
  // too deep.
  function renderMarkdown(text) {
    return sanitizeMarkdown(VelkMarkdown.toHtml(text));
  }

  function formatTimestamp(ts) {
    if (!ts) return '-';
    try {
      var date = typeof ts === 'number' ? new Date(ts * 1000) : new Date(ts);
      return date.toLocaleString();
    } catch (e) {
      return String(ts);
    }
  }

  function formatDuration(seconds) {
    if (seconds === null || seconds === undefined) return '-';
    var total = Math.round(Number(seconds));
    if (total < 60) return total + 's';
    if (total < 3600) return Math.floor(total / 60) + 'm ' + (total % 60) + 's';
    var hours = Math.floor(total / 3600);
    return hours + 'h ' + Math.floor((total % 3600) / 60) + 'm';
  }

  function formatFileSize(bytes) {
    if (bytes === null || bytes === undefined) return '';
    var n = Number(bytes);
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function skeleton(count) {
    var out = '';
    for (var i = 0; i < count; i++) {
      out += '<div class="skeleton skeleton-block" style="animation-delay: ' + (i * 0.1).toFixed(1) + 's"></div>';
    }
    return out;
  }

  function pill(label, color) {
    return '<span class="status-badge" style="display:inline-block;color:#fff;padding:2px 8px;' +
      'border-radius:12px;font-size:0.75rem;background:' + color + '">' + escapeHtml(label) + '</span>';
  }

  var STATUS = {
    completed: ['#28a745'], running: ['#0078d4'], failed: ['#dc3545'], cancelled: ['#6c757d'],
    pending: ['#ffc107'], paused_approval: ['#fd7e14', 'awaiting approval'], never_run: ['#555', 'never run']
  };

  function statusBadge(status) {
    var entry = Object.prototype.hasOwnProperty.call(STATUS, status) ? STATUS[status] : null;
    if (!entry) return pill(status, '#6c757d');
    return pill(entry[1] || status, entry[0]);
  }

  function lookup(table, key, fallback) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : fallback;
  }

  function triggerBadge(trigger) {
    var colors = { manual: '#6c757d', scheduled: '#17a2b8', webhook: '#6f42c1', file_upload: '#20c997' };
    return pill(trigger, lookup(colors, trigger, '#6c757d'));
  }

  function operationBadge(operation) {
    var colors = { create: '#28a745', insert: '#28a745', update: '#ffc107', delete: '#dc3545' };
    return pill(operation, lookup(colors, operation, '#6c757d'));
  }

  function logLevelColor(level) {
    var colors = { error: '#dc3545', warn: '#ffc107', warning: '#ffc107', info: '#17a2b8', debug: '#6c757d' };
    return lookup(colors, String(level == null ? '' : level).toLowerCase(), '#d4d4d4');
  }

  var STEP_ICONS = {
    completed: ['\u2713', '#28a745'], running: ['\u25CF', '#0078d4', true], failed: ['\u2717', '#dc3545'],
    cancelled: ['\u2298', '#6c757d'], skipped: ['\u2212', '#6c757d'], pending: ['\u25CB', '#555'],
    paused_approval: ['\u25CB', '#555']
  };
  var RUN_ICONS = {
    completed: ['\u2713', '#28a745'], running: ['\u25CF', '#0078d4', true], failed: ['\u2717', '#dc3545'],
    cancelled: ['\u2298', '#6c757d'], skipped: ['\u25CB', '#555'], pending: ['\u25CF', '#ffc107'],
    paused_approval: ['\u26A0', '#fd7e14']
  };

  function icon(table, status, size) {
    var entry = lookup(table, status, ['\u25CB', '#555']);
    var pulse = entry[2] ? ' pulse' : '';
    return '<span class="status-icon' + pulse + '" style="font-size:' + size + 'px;color:' + entry[1] + '">' +
      entry[0] + '</span>';
  }

  function stepIcon(status) { return icon(STEP_ICONS, status, 14); }
  function runStatusIcon(status) { return icon(RUN_ICONS, status, 20); }

  // `title` is HTML the caller made; keys and values come from the server.
  function renderDiffTable(title, rows, bgColor, borderColor) {
    if (!rows || rows.length === 0) return '';
    var first = rows[0] || {};
    var keys = Object.keys(first);
    var cell = 'padding:4px 8px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:250px;';
    var html = '<div class="diff-table-title" style="font-size:12px;font-weight:bold;color:var(--text-secondary);margin:8px 0 4px">' +
      title + '</div>';
    html += '<div class="diff-table-box" style="max-height:500px;overflow:auto;border:1px solid ' +
      escapeHtml(borderColor) + ';border-radius:4px">';
    html += '<table class="diff-table" style="border-collapse:collapse;font-size:11px"><thead><tr>';
    keys.forEach(function (key) {
      html += '<th style="' + cell + 'position:sticky;top:0;text-align:left;background:' + escapeHtml(bgColor) + '">' +
        escapeHtml(key) + '</th>';
    });
    html += '</tr></thead><tbody>';
    rows.forEach(function (row) {
      html += '<tr>';
      keys.forEach(function (key) {
        html += '<td style="' + cell + '">' + escapeHtml(valueText(row ? row[key] : undefined)) + '</td>';
      });
      html += '</tr>';
    });
    return html + '</tbody></table></div>';
  }

  function formatLogLine(log) {
    log = log || {};
    var html = '<div class="log-line">';
    var ts = log.timestamp || log.created_at;
    if (ts) {
      var date = typeof ts === 'number' ? new Date(ts * 1000) : new Date(ts);
      html += '<span class="log-time" style="color:#888">' + escapeHtml(date.toLocaleTimeString()) + '</span> ';
    }
    if (log.level) {
      var level = String(log.level).toUpperCase();
      while (level.length < 5) level += ' ';
      html += '<span class="log-level" style="font-weight:bold;white-space:pre;color:' + logLevelColor(log.level) + '">[' +
        escapeHtml(level) + ']</span> ';
    }
    return html + '<span class="log-message">' + escapeHtml(log.message) + '</span></div>';
  }

  // The badge class of each file type that has one; a server value never
  // becomes a class of its own (it could name one of the page's).
  var FILE_BADGES = { csv: 'csv', xlsx: 'xlsx', xls: 'xls', json: 'json', pdf: 'pdf', txt: 'txt' };

  function fileIcon(fileType) {
    var type = String(fileType || 'txt').toLowerCase();
    return '<span class="file-type-badge ' + lookup(FILE_BADGES, type, 'txt') + '">' + escapeHtml(type) + '</span>';
  }

  // One value as one path segment. encodeURIComponent keeps "." and "..", which
  // the URL parser then merges away (DELETE /api/secrets/.. becomes DELETE /api/),
  // so those and the empty value are refused; callers show their own text.
  function pathSegment(value) {
    var text = value === null || value === undefined ? '' : String(value);
    if (text === '' || text === '.' || text === '..') {
      var error = new Error('Invalid path segment: "' + text + '"');
      error.invalidPathSegment = true;
      throw error;
    }
    return encodeURIComponent(text);
  }

  // The signed-in user's roles for a page's Admin-only buttons; a failure
  // counts as no roles.
  async function loadRoles(api) {
    try {
      var whoami = await api.getWhoami();
      return whoami && Array.isArray(whoami.roles) ? whoami.roles : [];
    } catch (e) {
      console.warn('Could not read roles:', errorText(e));
      return [];
    }
  }

  // Server shapes are not trusted: anything that is not a list counts as empty.
  function asList(value) {
    return Array.isArray(value) ? value : [];
  }

  // A server value as plain text: nothing for null, objects as their JSON.
  function valueText(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  // A table of records: the columns are the first record's keys in their
  // order, each cell that key's value as text (missing ones empty).
  function recordsTable(rows, boxClass, tableClass) {
    var first = rows[0] && typeof rows[0] === 'object' ? rows[0] : {};
    var keys = Object.keys(first);
    return '<div class="' + escapeHtml(boxClass) + '"><table class="' + escapeHtml(tableClass) + '"><thead><tr>' +
      keys.map(function (k) { return '<th>' + escapeHtml(k) + '</th>'; }).join('') + '</tr></thead><tbody>' +
      rows.map(function (row) {
        return '<tr>' + keys.map(function (k) {
          return '<td>' + escapeHtml(valueText(row && typeof row === 'object' ? row[k] : undefined)) + '</td>';
        }).join('') + '</tr>';
      }).join('') + '</tbody></table></div>';
  }

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // The records of a list answer: the answer itself when it is a list, else
  // its `key` (without a key, only a list). Entries that are not records
  // (null, texts, numbers, lists) are dropped, so one odd entry never takes
  // a whole list down or draws as a live row.
  function listFrom(data, key) {
    var list = Array.isArray(data) ? data : (key !== undefined && data ? data[key] : null);
    return asList(list).filter(isRecord);
  }

  // Sign-ins. The page shell begins one at each sign-in and ends it at
  // sign-out; signIn() is a token of the one under way (or of none), whose
  // current() says whether it still is. The end of a save (closing its form,
  // its notice, the list it changed) belongs to the sign-in it was made in,
  // not to the manager that made it: the header's refresh replaces the
  // managers within one sign-in.
  var signIns = { count: 0, on: false };

  function beginSignIn() {
    signIns.count++;
    signIns.on = true;
  }

  function endSignIn() {
    signIns.count++;
    signIns.on = false;
  }

  function signIn() {
    var at = signIns.count;
    var on = signIns.on;
    var current = function () { return on && signIns.count === at; };
    return {
      current: current,
      // What `get` gives (the manager holding an area now) while this
      // sign-in lasts; null once it ended.
      holder: function (get) { return current() ? get() || null : null; }
    };
  }

  function makeTurns(state, live) {
    var alive = function () { return !live || !!live(); };
    var make = function (kind, n, at) {
      var during = signIns.on ? signIn() : null;
      var open = function () {
        return (state.counts[kind] || 0) === n && state.era === at && (!during || during.current());
      };
      return {
        current: function () { return open() && alive(); },
        open: open
      };
    };
    return {
      next: function (kind) {
        state.counts[kind] = (state.counts[kind] || 0) + 1;
        return make(kind, state.counts[kind], state.era);
      },
      latest: function (kind) { return make(kind, state.counts[kind] || 0, state.era); },
      end: function (kind) { state.counts[kind] = (state.counts[kind] || 0) + 1; },
      reset: function () { state.era++; },
      alive: alive,
      owned: function (owner) { return makeTurns(state, owner); }
    };
  }

  // Newest wins. Each load, opening or save takes a turn of its kind with
  // next(kind); the turn is current while no newer turn of that kind was
  // taken or ended, reset() (sign-out) was not called since, the sign-in it
  // was taken in (if any) is still on, and `live`, when given (the page still
  // holds this manager), says yes. latest(kind) is the newest turn so far,
  // for work that belongs to what it opened: a form's save closes only the
  // form it was typed into.
  //
  // A turn's open() is current() without `live`: whether what the turn
  // opened is still the newest of its kind in its sign-in, whichever manager
  // holds the area now. owned(live) gives the same turns as seen by another
  // owner, so the managers of one area share them: a save made through one
  // manager still finds its form open after the header's refresh made the
  // next, and an opening or Cancel through the next one closes it.
  function turns(live) {
    return makeTurns({ counts: Object.create(null), era: 0 }, live);
  }

  // Whether two lists hold the same items (===) in the same order.
  function sameItems(list, kept) {
    if (list.length !== kept.length) return false;
    for (var i = 0; i < kept.length; i++) if (list[i] !== kept[i]) return false;
    return true;
  }

  // Makes `parent`'s children the `nodes`, in order, moving only what is
  // out of place: a node that stays where it is is not laid out again.
  function placeChildren(parent, nodes) {
    var wanted = new Set(nodes);
    Array.prototype.slice.call(parent.childNodes).forEach(function (child) {
      if (!wanted.has(child)) parent.removeChild(child);
    });
    var at = parent.firstChild;
    nodes.forEach(function (node) {
      if (node === at) at = at.nextSibling;
      else parent.insertBefore(node, at);
    });
  }

  // ---- the person's selection through a change of content --------------
  //
  // `keepSelection(box, change)` runs `change`, which replaces what `box`
  // holds (an answer drawn anew or in part), and keeps the person's
  // selection on the words it was on. An end of it in `box` that `change`
  // moved (its node taken out) is put on the same text in what replaced it:
  // the place whose text around it is most like the text around the old
  // place, the nearest one among equals; an end at the box's start or end
  // stays there. Where markup went from around it (Markdown turned into
  // formatting), the words alone are compared; only where they are gone
  // too does it go to the nearest place. An end outside the box, a
  // selection of everything among them, is left as it is. Costs nothing
  // without a selection in the box, and time linear in the box's text with
  // one.
  var AROUND_CHARS = 32;
  var SEEDS = [8, 4];
  var WORD_SEEDS = [8, 4, 2, 1];
  var SEED_TRIES = 16;
  // Of what is compared around a place, how much must be alike for the
  // text itself to be taken over its words alone.
  var ALIKE_CHARS = 16;

  // Whether the person has something selected in `doc`.
  function hasSelection(doc) {
    var selection = doc.getSelection ? doc.getSelection() : null;
    return !!selection && selection.rangeCount > 0 && !selection.isCollapsed;
  }

  function keepSelection(box, change) {
    var kept = selectionIn(box);
    var out = change();
    if (kept) putSelectionBack(box, kept);
    return out;
  }

  function selectionIn(box) {
    var doc = box.ownerDocument;
    if (!hasSelection(doc)) return null;
    var selection = doc.getSelection();
    var range = selection.getRangeAt(0);
    var ends = [[range.startContainer, range.startOffset], [range.endContainer, range.endOffset]].map(function (end) {
      return { node: end[0], offset: end[1], at: box.contains(end[0]) ? textBefore(box, end[0], end[1]) : -1 };
    });
    if (ends[0].at < 0 && ends[1].at < 0) return null;
    var backward = !(selection.anchorNode === range.startContainer && selection.anchorOffset === range.startOffset);
    return { selection: selection, ends: ends, backward: backward, text: box.textContent };
  }

  // The length of the text in `box` before the place (node, offset).
  function textBefore(box, node, offset) {
    var range = box.ownerDocument.createRange();
    range.setStart(box, 0);
    range.setEnd(node, offset);
    return range.toString().length;
  }

  function putSelectionBack(box, kept) {
    var selection = kept.selection;
    var now = selection.rangeCount ? selection.getRangeAt(0) : null;
    var places = [now && [now.startContainer, now.startOffset], now && [now.endContainer, now.endOffset]];
    var text = null;
    var moved = false;
    var ends = kept.ends.map(function (end, k) {
      var place = places[k];
      var still = place && place[0] === end.node && place[1] === end.offset && end.node.isConnected;
      if (end.at < 0 || still) return { node: end.node, offset: end.offset };
      moved = true;
      if (text === null) text = box.textContent;
      return pointAt(box, placeIn(text, kept.text, end.at, k === 0), k === 0);
    });
    if (!moved) return;
    var from = kept.backward ? ends[1] : ends[0];
    var to = kept.backward ? ends[0] : ends[1];
    selection.setBaseAndExtent(from.node, from.offset, to.node, to.offset);
  }

  // Where the place `at` in `old` is in `text` (see keepSelection); `start`
  // for the selection's start, which goes before the words it is on.
  function placeIn(text, old, at, start) {
    if (at <= 0) return 0;
    if (at >= old.length) return text.length;
    var same = bestPlace(text, old, at, SEEDS);
    if (same.at >= 0 && same.alike >= Math.min(ALIKE_CHARS, same.most)) return same.at;
    var words = wordsOf(text);
    var oldWords = wordsOf(old);
    var inWords = bestPlace(words.text, oldWords.text, wordsBefore(oldWords, at), WORD_SEEDS);
    if (inWords.at >= 0) return placeOfWords(words, inWords.at, start);
    return same.at >= 0 ? same.at : Math.min(at, text.length);
  }

  // Of the places in `text` where the text just after or just before `at`
  // in `old` stands (sought outward from `at`, a shorter piece of it where
  // a longer one stands nowhere), the one with the most alike around it.
  function bestPlace(text, old, at, seeds) {
    var before = old.slice(Math.max(0, at - AROUND_CHARS), at);
    var after = old.slice(at, at + AROUND_CHARS);
    var best = { at: -1, alike: 0, most: before.length + after.length };
    var bestGap = Infinity;
    var consider = function (p) {
      var alike = 0;
      while (alike < before.length && p - alike > 0 &&
        text.charCodeAt(p - alike - 1) === before.charCodeAt(before.length - alike - 1)) alike++;
      for (var k = 0; k < after.length && text.charCodeAt(p + k) === after.charCodeAt(k); k++) alike++;
      var gap = Math.abs(p - at);
      if (alike > best.alike || (alike === best.alike && gap < bestGap)) {
        best.at = p;
        best.alike = alike;
        bestGap = gap;
      }
    };
    var seek = function (piece, shift) {
      if (!piece) return;
      var from = Math.max(0, at - shift);
      var n;
      var k;
      for (n = 0, k = text.indexOf(piece, from); k !== -1 && n < SEED_TRIES; n++, k = text.indexOf(piece, k + 1)) consider(k + shift);
      for (n = 0, k = from > 0 ? text.lastIndexOf(piece, from - 1) : -1; k !== -1 && n < SEED_TRIES; n++) {
        consider(k + shift);
        k = k > 0 ? text.lastIndexOf(piece, k - 1) : -1;
      }
    };
    for (var i = 0; i < seeds.length && best.at < 0; i++) {
      seek(after.slice(0, seeds[i]), 0);
      var tail = before.slice(-seeds[i]);
      seek(tail, tail.length);
    }
    return best;
  }

  // A text's letters and digits alone, with where each run of them stands
  // in it: { text, runs: [where in the text, where in the words, ...] }.
  var WORD_RUN = /[\p{L}\p{N}]+/gu;

  function wordsOf(text) {
    var runs = [];
    var parts = [];
    var length = 0;
    WORD_RUN.lastIndex = 0;
    for (var m = WORD_RUN.exec(text); m; m = WORD_RUN.exec(text)) {
      runs.push(m.index, length);
      parts.push(m[0]);
      length += m[0].length;
    }
    return { text: parts.join(''), runs: runs };
  }

  // The last run (its index in `runs`, even) whose place in the text
  // (`by` 0) or in the words (`by` 1) is at most `at`, or -2.
  function runAt(runs, at, by) {
    var lo = 0;
    var hi = runs.length / 2;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (runs[mid * 2 + by] <= at) lo = mid + 1;
      else hi = mid;
    }
    return (lo - 1) * 2;
  }

  // How many letters and digits stand before `at` in the text.
  function wordsBefore(words, at) {
    var k = runAt(words.runs, at, 0);
    if (k < 0) return 0;
    var next = k + 2 < words.runs.length ? words.runs[k + 3] : words.text.length;
    return Math.min(words.runs[k + 1] + (at - words.runs[k]), next);
  }

  // The place in the text before the letter `at` of its words (a start),
  // or after the one before it (an end).
  function placeOfWords(words, at, start) {
    var runs = words.runs;
    var k = runAt(runs, at, 1);
    if (k < 0) return runs.length ? runs[0] : 0;
    if (!start && at === runs[k + 1] && k > 0) k -= 2;
    return runs[k] + (at - runs[k + 1]);
  }

  // The place in `box` after `at` characters of its text: at a seam
  // between two text nodes, a start goes into the next and an end stays in
  // the one before.
  function pointAt(box, at, start) {
    var walker = box.ownerDocument.createTreeWalker(box, 4);
    var seen = 0;
    var last = null;
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var length = node.data.length;
      if (at < seen + length || (at === seen + length && !start)) return { node: node, offset: at - seen };
      seen += length;
      last = node;
    }
    return last ? { node: last, offset: last.data.length } : { node: box, offset: box.childNodes.length };
  }

  function restoreNode(k) {
    var node = k.node;
    if (!k.attrs) {
      if (node.data !== k.data) node.data = k.data;
      return;
    }
    if (k.shallow) {
      Array.prototype.slice.call(node.childNodes).forEach(function (child) {
        if (k.children.indexOf(child) === -1) node.removeChild(child);
      });
      return;
    }
    if (!sameItems(node.childNodes, k.children)) {
      while (node.firstChild) node.removeChild(node.firstChild);
      k.children.forEach(function (child) { node.appendChild(child); });
    }
    var wanted = Object.create(null);
    k.attrs.forEach(function (a) { wanted[a[0]] = a[1]; });
    Array.prototype.slice.call(node.attributes).forEach(function (a) {
      if (!(a.name in wanted)) node.removeAttribute(a.name);
    });
    k.attrs.forEach(function (a) { if (node.getAttribute(a[0]) !== a[1]) node.setAttribute(a[0], a[1]); });
    var tag = node.tagName;
    if (tag === 'INPUT') {
      if (node.type === 'checkbox' || node.type === 'radio') node.checked = node.defaultChecked;
      else if (node.type === 'file') node.value = '';
      else node.value = node.defaultValue;
    } else if (tag === 'TEXTAREA') {
      node.value = node.defaultValue;
    } else if (tag === 'OPTION') {
      node.selected = node.defaultSelected;
    }
  }

  // The start state of parts of the page, to go back to when a session ends:
  // the same nodes (listeners bound to them stay), their attributes, texts
  // and form values, and nothing that was added since. Of a `loose` root only
  // the children are kept: what was added to it goes, its subtrees are left.
  // A node in `left` stays where it is, as it is, with all it holds.
  function keepStart(roots, loose, left) {
    var kept = [];
    var skipped = (left || []).filter(Boolean);
    var walk = function (node) {
      if (skipped.indexOf(node) !== -1) return;
      var element = node.nodeType === 1;
      kept.push({
        node: node,
        children: Array.prototype.slice.call(node.childNodes),
        attrs: element ? Array.prototype.map.call(node.attributes, function (a) { return [a.name, a.value]; }) : null,
        data: element ? null : node.data
      });
      for (var child = node.firstChild; child; child = child.nextSibling) walk(child);
    };
    (roots || []).forEach(function (root) { if (root) walk(root); });
    (loose || []).forEach(function (root) {
      if (root) kept.push({ node: root, children: Array.prototype.slice.call(root.childNodes), attrs: [], shallow: true });
    });
    return {
      restore: function () { kept.forEach(restoreNode); }
    };
  }

  // Characters that draw nothing of their own, or draw as whatever a font
  // gives them, and so can move, hide or fake what follows: controls (all
  // but the line feed, which breaks the message's own lines), format
  // characters (bidi overrides and isolates, zero-width ones, tags), line and
  // paragraph separators, lone surrogates, private-use characters, and the
  // letters that draw blank (the Hangul fillers, the blank Braille pattern).
  // Writing seldom puts more than a few combining marks on one letter; a
  // longer run stacks over the lines around it, so past the third they show
  // as escapes too.
  var SHOWN_AS_ESCAPES = /(?!\n)[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Co}\u115f\u1160\u3164\uffa0\u2800]|(\p{M}{3})(\p{M}+)/gu;

  function hex4(code) {
    return '\\u' + ('000' + code.toString(16)).slice(-4);
  }

  // Each UTF-16 unit of `text` as its escape: a character past U+FFFF as its
  // two halves, as JSON writes it.
  function escapeUnits(text) {
    var out = '';
    for (var i = 0; i < text.length; i++) out += hex4(text.charCodeAt(i));
    return out;
  }

  // `text` with each of them shown as its \uXXXX escape; of a run of
  // combining marks, the first few stay on their letter and the rest show
  // as escapes.
  function showInvisible(text) {
    return String(text).replace(SHOWN_AS_ESCAPES, function (c, kept, extra) {
      return extra ? kept + escapeUnits(extra) : escapeUnits(c);
    });
  }

  function confirmParts() {
    return {
      modal: document.getElementById('delete-confirm-modal'),
      title: document.getElementById('delete-confirm-title'),
      message: document.getElementById('delete-confirm-message'),
      more: document.getElementById('delete-confirm-more'),
      cancel: document.getElementById('delete-confirm-cancel'),
      ok: document.getElementById('delete-confirm-ok')
    };
  }

  // The sign under the message while part of it is scrolled out of view.
  function markMore(p) {
    if (!p.more) return;
    var m = p.message;
    var hidden = m.scrollHeight - m.clientHeight - m.scrollTop > 1 || m.scrollWidth - m.clientWidth - m.scrollLeft > 1;
    p.more.classList.toggle('hidden', !hidden);
  }

  // Whether confirmDialog can ask at all; without it a "no" is not the user's.
  function confirmDialogAvailable() {
    var p = confirmParts();
    return !!(p.modal && p.message && p.cancel && p.ok);
  }

  // The shared confirmation dialog. Answers a promise of true (OK) or false.
  // The title and message are shown as they are, but for the characters
  // that could make them lie about what follows (showInvisible); the message
  // scrolls, and a sign under it says when some of it is out of view. With
  // `verbatim` each line of the message is one drawn line (a long one
  // scrolls sideways), so that no wrapped part can pass for a line of its own.
  var pendingConfirm = null;

  function confirmDialog(options) {
    options = options || {};
    if (!confirmDialogAvailable()) return Promise.resolve(false);
    var p = confirmParts();
    var modal = p.modal, title = p.title, message = p.message, cancel = p.cancel, ok = p.ok;

    // A second use while the dialog is open declines the first.
    if (pendingConfirm) pendingConfirm(false);

    if (title && options.title !== undefined) title.textContent = showInvisible(options.title);
    message.textContent = options.message == null ? '' : showInvisible(options.message);
    message.classList.toggle('verbatim', !!options.verbatim);
    var relabelled = options.okLabel !== undefined;
    if (relabelled) ok.textContent = options.okLabel;
    modal.classList.remove('hidden');
    message.scrollTop = 0;
    message.scrollLeft = 0;
    var mark = function () { markMore(p); };
    message.addEventListener('scroll', mark);
    window.addEventListener('resize', mark);
    mark();
    if (window.requestAnimationFrame) window.requestAnimationFrame(mark);

    return new Promise(function (resolve) {
      function settle(answer) {
        if (pendingConfirm !== settle) return;
        pendingConfirm = null;
        modal.classList.add('hidden');
        ok.onclick = null;
        cancel.onclick = null;
        message.removeEventListener('scroll', mark);
        window.removeEventListener('resize', mark);
        if (p.more) p.more.classList.add('hidden');
        if (relabelled) ok.textContent = 'Delete';
        resolve(answer);
      }
      pendingConfirm = settle;
      ok.onclick = function () { settle(true); };
      cancel.onclick = function () { settle(false); };
    });
  }

  // Declines a question still open (the session that asked has ended).
  function dismissConfirm() {
    if (pendingConfirm) pendingConfirm(false);
  }

  window.VelkUtils = {
    escapeHtml: escapeHtml,
    renderMarkdown: renderMarkdown,
    sanitizeMarkdown: sanitizeMarkdown,
    errorText: errorText,
    asList: asList,
    valueText: valueText,
    recordsTable: recordsTable,
    formatTimestamp: formatTimestamp,
    formatDuration: formatDuration,
    formatFileSize: formatFileSize,
    skeleton: skeleton,
    statusBadge: statusBadge,
    triggerBadge: triggerBadge,
    operationBadge: operationBadge,
    logLevelColor: logLevelColor,
    stepIcon: stepIcon,
    runStatusIcon: runStatusIcon,
    renderDiffTable: renderDiffTable,
    formatLogLine: formatLogLine,
    fileIcon: fileIcon,
    pathSegment: pathSegment,
    loadRoles: loadRoles,
    isRecord: isRecord,
    listFrom: listFrom,
    confirmDialog: confirmDialog,
    confirmDialogAvailable: confirmDialogAvailable,
    dismissConfirm: dismissConfirm,
    turns: turns,
    signIn: signIn,
    beginSignIn: beginSignIn,
    endSignIn: endSignIn,
    keepStart: keepStart,
    sameItems: sameItems,
    placeChildren: placeChildren,
    hasSelection: hasSelection,
    keepSelection: keepSelection
  };
})();
