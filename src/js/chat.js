// The AI chat: threads kept per account in local storage, turns streamed
// from the Tessmar server's AI endpoint, and the model's tool calls run in
// the page through ChatToolExecutor until it answers without them.
(function () {
  'use strict';

  var AGENT_TOOLS = ['velk_create_report', 'velk_create_pipeline', 'velk_edit_template', 'velk_edit_report',
    'velk_edit_pipeline', 'velk_create_tool'];
  var CARD_TITLES = {
    report: 'Report Created', 'edit-report': 'Report Edit', pipeline: 'Pipeline Created',
    'edit-pipeline': 'Pipeline Edit', tool: 'Tool Created'
  };
  var MAX_ROUNDS_TEXT = "I've reached the maximum number of tool calls for this conversation turn. " +
    'Please review what we have so far, and send a new message if you need me to continue.';
  var DECLINED = JSON.stringify({ error: 'The user declined this action.' });
  var INCOMPLETE = JSON.stringify({ error: 'The tool call did not complete.' });
  var OPENER_SCHEMES = /^(https?:|mailto:|tel:)/i;

  function $(id) {
    return document.getElementById(id);
  }

  function esc(value) {
    return VelkUtils.escapeHtml(value);
  }

  var errorText = VelkUtils.errorText;

  var isObject = VelkUtils.isRecord;

  function own(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  function parseJson(text) {
    try {
      return { ok: true, value: JSON.parse(text) };
    } catch (e) {
      return { ok: false };
    }
  }

  var renderMarkdown = VelkUtils.renderMarkdown;
  var valueText = VelkUtils.valueText;
  var sameItems = VelkUtils.sameItems;

  function pretty(value) {
    return JSON.stringify(value, null, 2);
  }

  // A value read from `raw` pretty-printed, or `raw` itself when the value
  // is nested too deep to print again.
  function prettyOr(value, raw) {
    try {
      return pretty(value);
    } catch (e) {
      return raw;
    }
  }

  // A JSON text pretty-printed, or the text itself when it is not JSON.
  function prettyText(text) {
    var parsed = parseJson(text);
    var raw = String(text == null ? '' : text);
    return parsed.ok ? prettyOr(parsed.value, raw) : raw;
  }

  // The tool result's JSON when it is an agent's answer (has `agent`).
  function agentResult(content) {
    var parsed = parseJson(content);
    return parsed.ok && isObject(parsed.value) && own(parsed.value, 'agent') ? parsed.value : null;
  }

  function callName(call) {
    var fn = call && call.function;
    return fn && typeof fn.name === 'string' ? fn.name : '';
  }

  function callArguments(call) {
    var fn = call && call.function;
    return fn && typeof fn.arguments === 'string' ? fn.arguments : '';
  }

  function labelName(name) {
    return name.replace('velk_', '').replace(/_/g, ' ');
  }

  function isThread(entry) {
    return isObject(entry) && typeof entry.id === 'string' && entry.id !== '' && Array.isArray(entry.messages);
  }

  function toolCallsOf(message) {
    return Array.isArray(message.tool_calls) && message.tool_calls.length > 0 ? message.tool_calls : null;
  }

  // ---- the event stream ------------------------------------------------

  // One line of the stream: null when it carries nothing, else
  // { error: detail-or-null } or { delta }.
  function parseStreamLine(line) {
    if (typeof line !== 'string' || line.indexOf('data: ') !== 0) return null;
    var payload = line.slice(6).trim();
    if (payload === '[DONE]') return null;
    var parsed = parseJson(payload);
    if (!parsed.ok || !isObject(parsed.value)) return null;
    var chunk = parsed.value;
    if (chunk.error) {
      var detail = chunk.detail;
      if (!detail) return { error: null };
      return { error: typeof detail === 'string' ? detail : JSON.stringify(detail) };
    }
    var choice = Array.isArray(chunk.choices) ? chunk.choices[0] : null;
    if (!isObject(choice) || !isObject(choice.delta)) return null;
    return { delta: choice.delta };
  }

  // Tool-call pieces joined per `index` into `records` (index -> record).
  function mergeToolCalls(records, pieces) {
    if (!Array.isArray(pieces)) return records;
    pieces.forEach(function (piece) {
      if (!isObject(piece)) return;
      var index = Number(piece.index);
      if (!isFinite(index)) index = 0;
      var record = records[index];
      if (!record) {
        record = { id: '', type: 'function', function: { name: '', arguments: '' } };
        records[index] = record;
      }
      if (piece.id) record.id = String(piece.id);
      var fn = isObject(piece.function) ? piece.function : {};
      if (typeof fn.name === 'string') record.function.name += fn.name;
      if (typeof fn.arguments === 'string') record.function.arguments += fn.arguments;
    });
    return records;
  }

  // The merged records in numeric order of their index.
  function orderedToolCalls(records) {
    return Object.keys(records).map(Number).sort(function (a, b) { return a - b; })
      .map(function (index) { return records[index]; });
  }

  // Collects an answer from the stream's bytes, fed chunk by chunk; a line
  // or a character split over chunks is handled whole. `onText` sees the
  // whole text collected so far after each piece.
  function StreamCollector(onText) {
    this.text = '';
    this.records = {};
    this._buffer = '';
    this._decoder = new TextDecoder('utf-8');
    this._onText = onText || function () {};
  }

  StreamCollector.prototype.push = function (bytes) {
    this._buffer += typeof bytes === 'string' ? bytes : this._decoder.decode(bytes, { stream: true });
    var lines = this._buffer.split('\n');
    this._buffer = lines.pop();
    for (var i = 0; i < lines.length; i++) this.line(lines[i]);
  };

  StreamCollector.prototype.end = function () {
    this._buffer += this._decoder.decode();
    var rest = this._buffer;
    this._buffer = '';
    if (rest.trim() !== '') this.line(rest);
  };

  StreamCollector.prototype.line = function (line) {
    var item = parseStreamLine(line);
    if (!item) return;
    if (own(item, 'error')) {
      this.text += '\n\nError: ' + (item.error === null ? 'Unknown error' : item.error);
      return;
    }
    if (typeof item.delta.content === 'string' && item.delta.content !== '') {
      this.text += item.delta.content;
      this._onText(this.text);
    }
    if (item.delta.tool_calls) mergeToolCalls(this.records, item.delta.tool_calls);
  };

  StreamCollector.prototype.toolCalls = function () {
    return orderedToolCalls(this.records);
  };

  // ---- handlers, installed once and acting through Chat ----------------

  var bound = false;

  // Where a link of any namespace points (an SVG one in `xlink:href`), or null.
  function linkTarget(link) {
    var raw = link.getAttribute('href');
    if (raw === null) raw = link.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
    if (raw === null) return null;
    try { return new URL(raw, document.baseURI); } catch (e) { return null; }
  }

  function openLink(link) {
    var target = linkTarget(link);
    if (!target || !OPENER_SCHEMES.test(target.protocol)) return;
    // A relative link names a page of our own origin: it goes nowhere.
    if (target.origin === window.location.origin) return;
    var href = target.href;
    var api = window.__VELK__;
    if (!api || !api.opener) return;
    Promise.resolve().then(function () { return api.opener.open(href); })
      .catch(function (e) { console.error('Could not open link:', errorText(e)); });
  }

  function bindControls() {
    if (bound) return;
    bound = true;
    var chat = function () { return window.Chat; };
    $('send-chat-btn').addEventListener('click', function () { chat().sendMessage(); });
    var input = $('chat-input');
    input.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        chat().sendMessage();
      }
    });
    input.addEventListener('input', function () { chat()._fitInput(); });
    $('new-chat-btn').addEventListener('click', function () { chat().createNewThread(); });
    $('clear-chat-btn').addEventListener('click', function () { chat().clearCurrentThread(); });
    $('show-context-btn').addEventListener('click', function () { chat().showContext(); });
    $('context-modal-close').addEventListener('click', function () { chat().closeContextModal(); });

    var list = $('chat-thread-list');
    list.addEventListener('click', function (event) {
      var del = event.target.closest('.chat-thread-delete');
      if (del && list.contains(del)) {
        chat().deleteThread(del.dataset.threadId, event);
        return;
      }
      var item = event.target.closest('.chat-thread-item');
      if (item && list.contains(item)) chat().switchToThread(item.dataset.threadId);
    });

    // Answers are the model's markup: no link or form in them may navigate
    // the page; web, mail and phone links go to the system's handler.
    // Every link counts, whatever its namespace or attribute, and a middle
    // click as well as a plain one.
    var messages = $('chat-messages');
    var linkIn = function (event) {
      var link = event.target.closest && event.target.closest('a, area');
      return link && messages.contains(link) ? link : null;
    };
    messages.addEventListener('auxclick', function (event) {
      if (linkIn(event)) event.preventDefault();
    });
    messages.addEventListener('click', function (event) {
      var link = linkIn(event);
      if (link) {
        event.preventDefault();
        openLink(link);
        return;
      }
      var toggle = event.target.closest('.chat-tool-toggle');
      if (toggle && messages.contains(toggle)) {
        var group = toggle.closest('.chat-tool-group');
        var detail = group && group.querySelector('.chat-tool-detail');
        var expanded = !toggle.classList.contains('expanded');
        toggle.classList.toggle('expanded', expanded);
        if (detail) detail.classList.toggle('expanded', expanded);
        return;
      }
      var header = event.target.closest('.agent-card-header');
      if (header && messages.contains(header)) {
        var card = header.closest('.agent-card');
        if (card) card.classList.toggle('expanded');
      }
    });
    messages.addEventListener('submit', function (event) { event.preventDefault(); });
    bindView(messages);
  }

  // ---- rendering pieces ------------------------------------------------

  // A bubble's content: nodes, or plain text with its lines and indents kept.
  function fill(inner, content) {
    var asText = typeof content === 'string';
    if (asText) inner.textContent = content;
    else inner.replaceChildren(content);
    inner.classList.toggle('chat-bubble-text', asText);
  }

  // One message's element; its bubble holds `content`, nodes or plain text.
  function bubble(role, content) {
    var outer = document.createElement('div');
    outer.className = 'chat-message chat-message-' + role;
    var inner = document.createElement('div');
    inner.className = 'chat-bubble';
    fill(inner, content);
    outer.appendChild(inner);
    return outer;
  }

  // How long a render of 12 KiB may take the Markdown worker; a longer
  // answer has as much more for each 12 KiB (8 s for 64 KiB). Ordinary
  // Markdown renders well within that with every core busy; the shapes
  // whose render grows with the square of their length run out of it and
  // show as their text.
  var RENDER_DEADLINE_MS = 1500;
  var DEADLINE_CHARS = 12288;
  // Ranks of a render with the worker and of its put-in: the turn's answer
  // comes first, then bubbles in view, the one at the view's end first and
  // then nearest it, then the others from the thread's end upward. Only a
  // rank of a higher class (its whole part) puts a running render back.
  var LEAD = 3;
  var IN_VIEW = 2;
  var SHOWN = 1;
  // How much of its text a bubble shows while its first render is on the
  // way: laying out a long text costs about as much as drawing it.
  var PREVIEW_CHARS = 600;
  // How long after its last new text the turn's answer holds the worker:
  // longer than the gaps between a streaming model's pieces.
  var LEAD_PAUSE_MS = 500;
  var renderer = null;
  // Counts sign-ins: a render being put in stops when the one it was for ends.
  var signIn = 0;

  function markdownRenderer() {
    if (!renderer && VelkMarkdown.Renderer.available) renderer = new VelkMarkdown.Renderer();
    return renderer;
  }

  function renderDeadline(text) {
    return Chat.RENDER_DEADLINE_MS * Math.max(1, text.length / DEADLINE_CHARS);
  }

  // Whether the message area shows its end (to a pixel or so).
  function atEnd(area) {
    return area.scrollHeight - area.scrollTop - area.clientHeight < 2;
  }

  // The beginning of a text, to a line's end where there is one.
  function preview(text) {
    if (text.length <= PREVIEW_CHARS) return text;
    var cut = text.lastIndexOf('\n', PREVIEW_CHARS);
    return text.slice(0, cut > 0 ? cut : PREVIEW_CHARS) + '\n\u2026';
  }

  // The rank of a bubble other than the turn's answer, by where it is;
  // whether it starts above the view (what is put in there moves the view)
  // and above the view's end (what is put in there changes what is seen).
  function placeOf(el) {
    var area = el.parentNode;
    if (!area || !area.getBoundingClientRect) return { rank: SHOWN, above: false, seen: false };
    var box = el.getBoundingClientRect();
    var shown = area.getBoundingClientRect();
    var above = box.top < shown.top - 0.5;
    var seen = box.top < shown.bottom;
    if (box.height > 0 && box.bottom > shown.top && box.top < shown.bottom) {
      return { rank: IN_VIEW + 1 / (2 + Math.max(0, shown.bottom - box.bottom)), above: above, seen: seen };
    }
    var below = area.scrollHeight - (box.bottom - shown.top + area.scrollTop);
    return { rank: SHOWN + 1 / (2 + Math.max(0, below)), above: above, seen: seen };
  }

  // ---- the view ----------------------------------------------------------
  //
  // The view is the person's. The page puts it at the thread's end (a
  // thread drawn, each stage of a turn, the turn's answer as it streams),
  // and from there it follows the end through whatever changes the size of
  // the area or of what it holds, until the person moves it (wheel, touch,
  // keys, the scroll bar), presses in the thread or moves the focus into
  // it above the end; it follows again once they bring it back to the end
  // themselves. A layout that moves the position never ends following.
  //
  // A view that does not follow keeps what the person reads where it is:
  // the element across a line of the view (the nearest one where none
  // crosses it), and in it the block across the line. The line is the
  // view's middle, or where they pressed, or the focused element, until
  // they scroll. What is drawn above that element grows out of sight above;
  // what is drawn in it grows below its top, so an answer drawn from its
  // text starts where its text started.
  //
  // What renders put in is not laid out there and then: the view is kept
  // once a frame (and when a render is all in), and after each layout that
  // changed a size, so that a long answer is laid out once a frame however
  // many slices went in, and what is shown is always the view kept.
  var view = {
    area: null,
    following: true,
    // Where the page last moved it, until the scroll event that move
    // makes (the next one): an event there is the page's own.
    at: -1,
    // Where the last scroll event found it: the way a move goes.
    lastTop: 0,
    // What the person reads, and where it stood in the view when last
    // kept: the view is put back to keep it there.
    anchor: null,
    // What the person's press or focus put the view on, { el, y }: y the
    // line they pressed on, or null for the focused element's own place.
    // What they read is taken there until they scroll.
    on: null,
    // The turn's answer changed: the view goes to the end.
    lead: false,
    frame: null,
    // Counts the times the view was kept or moved: a bubble's rank by its
    // place is read again once it has.
    kept: 0
  };

  // The person's hand on the view: from their input (a wheel, a key, a
  // touch, the focus moved, a pointer pressed in the area) until its scroll
  // has come to rest, SCROLL_SETTLE_MS after the last input or movement and
  // with the pointer let go. Scroll events meanwhile are theirs; nothing is
  // put in above the view, since keeping the place would move the view
  // under them and end their scroll. `grip` while the main button is held
  // down in the area: 'view' on its own scroll bar or background; 'press'
  // on an element of the thread, which holds what they see: nothing in
  // view or above it is put in, and the view stays. It ends however the
  // hand lets go (see letGo).
  var hand = { until: 0, timer: null, grip: null };
  var SCROLL_SETTLE_MS = 250;

  function scrolling() {
    return hand.grip !== null || window.performance.now() < hand.until;
  }

  function pressed() {
    return hand.grip === 'press';
  }

  function handOn() {
    hand.until = window.performance.now() + SCROLL_SETTLE_MS;
    if (hand.timer === null) hand.timer = window.setTimeout(handRests, SCROLL_SETTLE_MS);
  }

  function handRests() {
    var left = hand.until - window.performance.now();
    hand.timer = left > 0 ? window.setTimeout(handRests, left) : null;
    if (hand.timer === null && hand.grip === null) VelkMarkdown.wakeSlices();
  }

  // The button let go anywhere, or the pointer taken from the page: a
  // context menu, a drag of a link, an image or the selection (whose end
  // the page never hears), the window's focus lost; and, for a release the
  // page did not hear at all, the first pointer event after it, which
  // shows no button held. Not a wheel event: WebKit gives it no buttons.
  var LET_GO = ['pointerup', 'pointercancel', 'contextmenu', 'dragstart'];
  var POINTER_SEEN = ['pointermove', 'pointerover', 'mousemove', 'mouseover'];

  function letGo() {
    if (hand.grip === null) return;
    hand.grip = null;
    handOn();
  }

  // The page puts the view at `top`. Only a move makes a scroll event: a
  // position the page had kept already is still the person's to scroll
  // back to. While the event of its last move is to come, that event finds
  // the view where the page puts it now, though a layout moved it there
  // first (content that shrank pulled it in).
  function putAt(area, top) {
    var was = area.scrollTop;
    area.scrollTop = top;
    if (area.scrollTop !== was || view.at >= 0) view.at = area.scrollTop;
    view.lastTop = area.scrollTop;
  }

  function toEnd(area) {
    putAt(area, area.scrollHeight);
    view.area = area;
    view.following = true;
    view.lead = false;
    view.on = null;
    view.kept++;
  }

  // The person moves the view; toward the end, one that follows still
  // does. What came in since the view was last kept is kept first, before
  // their scroll begins; what they read is taken at the view's middle from
  // now on.
  function personMoves(area, towardEnd) {
    if (view.frame !== null && view.area === area) keepView();
    handOn();
    view.on = null;
    if (towardEnd || !view.following) return;
    view.following = false;
    view.anchor = anchorOf(area);
  }

  // A press in the thread holds what is under it: the view stops following
  // and keeps what they pressed on, there and once let go. It is taken from
  // the layout the press was aimed at, before anything since is kept.
  function personPresses(area, event) {
    hand.grip = 'press';
    view.following = false;
    view.on = { el: event.target, y: event.clientY - area.getBoundingClientRect().top };
    view.anchor = anchorOf(area);
  }

  // The focus moved to an element of the thread (Tab, Shift+Tab, assistive
  // technology): the person's own move. The browser shows the element; a
  // view that would leave it out of sight at the end stops following and
  // keeps it where it is shown.
  function personFocuses(area, el) {
    if (pressed()) return;
    handOn();
    view.on = { el: el, y: null };
    var box = el.getBoundingClientRect();
    var shown = area.getBoundingClientRect();
    var inView = box.top >= shown.top - 0.5 && box.bottom <= shown.bottom + 0.5;
    if (!(inView && atEnd(area))) view.following = false;
    if (!view.following) view.anchor = anchorOf(area);
  }

  // A scroll the page did not make. While the person's hand is on the
  // view it is theirs: away from the end it ends following, at the end it
  // starts it again (not while a press holds the view), and what they read
  // is taken anew. Otherwise a layout moved it, or something the page does
  // not hear: a view that follows goes back to the end; any other pulled in
  // to the end (content that shrank under it) goes back to what the person
  // read, and one moved elsewhere stays where it went.
  function scrolled(area) {
    view.kept++;
    var top = area.scrollTop;
    var last = view.lastTop;
    view.lastTop = top;
    var own = view.at >= 0 && Math.abs(top - view.at) <= 1;
    view.at = -1;
    if (own) return;
    if (!scrolling()) {
      if (view.following) {
        changed(area, false);
        return;
      }
      if (atEnd(area) && top < last - 0.5) keepView();
      else view.anchor = anchorOf(area);
      return;
    }
    handOn();
    if (atEnd(area)) {
      if (top > last + 0.5 && !pressed()) view.following = true;
    } else if (top < last - 0.5) {
      view.following = false;
    }
    if (!view.following) view.anchor = anchorOf(area);
  }

  function offsetIn(area, el) {
    return el.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
  }

  // The line of the view (from its top) on which what the person reads is
  // taken: where they pressed, the middle of the focused element's part in
  // view, or the view's middle.
  function readLine(area, shown) {
    var on = view.on;
    if (on && on.el.isConnected && area.contains(on.el)) {
      if (on.y !== null) return on.y;
      var box = on.el.getBoundingClientRect();
      var top = Math.max(box.top, shown.top);
      var bottom = Math.min(box.bottom, shown.bottom);
      if (bottom > top) return (top + bottom) / 2 - shown.top;
    }
    return area.clientHeight / 2;
  }

  // What the person reads: the element of the area across the reading
  // line, or the nearest one to it where none crosses it.
  function anchorOf(area) {
    var shown = area.getBoundingClientRect();
    var line = readLine(area, shown);
    var y = shown.top + line;
    var near = null;
    var gap = Infinity;
    for (var el = area.firstElementChild; el; el = el.nextElementSibling) {
      var box = el.getBoundingClientRect();
      if (box.height === 0 && box.width === 0) continue;
      if (box.top <= y && box.bottom > y) return placeOn(area, el, line);
      var d = box.top > y ? box.top - y : y - box.bottom;
      if (d < gap) {
        near = el;
        gap = d;
      }
      if (box.top > y) break;
    }
    return near ? placeOn(area, near, line) : null;
  }

  // `row` and, in its content, the block across `line` (text wrapped anew
  // keeps the lines there), each with where it stands in the view. A row
  // that shows a text has no blocks: its top is kept.
  function placeOn(area, row, line) {
    var top = area.getBoundingClientRect().top;
    var el = blockIn(row, top + line) || row;
    return {
      line: line, row: row, rowAt: row.getBoundingClientRect().top - top,
      el: el, at: el.getBoundingClientRect().top - top
    };
  }

  // The first block in `row`'s content (below its single wrappers) that
  // ends below `y`, found by halving: blocks stand one below the other.
  function blockIn(row, y) {
    var box = row;
    for (var depth = 0; depth < 3 && box.children.length === 1; depth++) box = box.firstElementChild;
    var blocks = box.children;
    if (!blocks.length) return null;
    var lo = 0;
    var hi = blocks.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (blocks[mid].getBoundingClientRect().bottom > y) hi = mid;
      else lo = mid + 1;
    }
    return blocks[Math.min(lo, blocks.length - 1)];
  }

  // The position that puts what the person reads back where it stood in
  // the view, or null when it is gone. From where it stands in the thread
  // now, whatever a layout did to the position meanwhile (content that
  // shrank pulls the position in before the page sees it). A block that
  // went (the answer drawn anew) leaves its row's top to keep.
  function anchorTarget(area, anchor) {
    if (!anchor || anchor.row.parentNode !== area) return null;
    if (anchor.el.isConnected && anchor.row.contains(anchor.el)) return offsetIn(area, anchor.el) - anchor.at;
    return offsetIn(area, anchor.row) - anchor.rowAt;
  }

  // The area's content changed; the turn's answer's (`lead`) ends the view
  // at the end.
  function changed(area, lead) {
    if (!area) return;
    view.area = area;
    if (lead) view.lead = true;
    if (view.frame === null) view.frame = window.requestAnimationFrame(keepView);
  }

  function keepView() {
    if (view.frame !== null) window.cancelAnimationFrame(view.frame);
    view.frame = null;
    var area = view.area;
    // A hidden area has no layout to keep: it is kept when shown again.
    if (!area || !area.isConnected || !area.clientHeight) return;
    // A press holds the view where it is, the turn's answer's too.
    if ((view.lead || view.following) && !pressed()) {
      toEnd(area);
      return;
    }
    var anchor = view.anchor;
    var target = anchorTarget(area, anchor);
    if (target !== null && Math.abs(target - area.scrollTop) >= 0.5) putAt(area, Math.round(target));
    // The same row is read on: its block on the line is found again, so a
    // row drawn from its text keeps the lines that are there now.
    view.anchor = target !== null ? placeOn(area, anchor.row, anchor.line) : anchorOf(area);
    view.kept++;
  }

  // Keys that scroll the view when no field has them, and which way.
  var KEYS_TO_END = { PageDown: true, End: true, ArrowDown: true };
  var KEYS_TO_START = { PageUp: true, Home: true, ArrowUp: true };

  function scrollKey(event, area) {
    var t = event.target;
    if (!t || t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || '')) return null;
    if (t !== document.body && t !== document.documentElement && !area.contains(t)) return null;
    if (!area.clientHeight) return null;
    if (event.key === ' ') return event.shiftKey ? 'start' : 'end';
    if (own(KEYS_TO_END, event.key)) return 'end';
    if (own(KEYS_TO_START, event.key)) return 'start';
    return null;
  }

  // Sizes are watched where the browser has the observer: the area's own
  // (the window, the navigation, the input beside it) and each element in
  // it (what is drawn, and how it wraps). A layout that changed one keeps
  // the view before it is painted.
  function watchSizes(area) {
    if (typeof window.ResizeObserver !== 'function') return;
    var sizes = new window.ResizeObserver(function () {
      view.area = area;
      keepView();
    });
    sizes.observe(area);
    var each = function (nodes, how) {
      Array.prototype.forEach.call(nodes, function (node) {
        if (node.nodeType === 1) sizes[how](node);
      });
    };
    each(area.children, 'observe');
    new window.MutationObserver(function (records) {
      records.forEach(function (r) {
        each(r.removedNodes, 'unobserve');
        each(r.addedNodes, 'observe');
      });
    }).observe(area, { childList: true });
  }

  function bindView(area) {
    // Not passive: a wheel reaches the page before it scrolls the area, so
    // nothing in between can put the view back. One that scrolls sideways
    // (a wide code block) leaves the view as it is.
    area.addEventListener('wheel', function (event) {
      if (event.deltaY) personMoves(area, event.deltaY > 0);
    }, { passive: false });
    area.addEventListener('touchmove', function () { personMoves(area, false); }, { passive: true });
    // The main button held in the area is the person's hand until let go:
    // on the scroll bar, beside the content, it moves the view; on an
    // element of the thread it holds what they see (and may drag a
    // selection past the edge). Another button holds nothing: a right one
    // opens a menu, a middle one pastes.
    area.addEventListener('pointerdown', function (event) {
      if (event.button !== 0) return;
      if (event.target !== area) {
        personPresses(area, event);
        return;
      }
      if (event.offsetX >= area.clientWidth) personMoves(area, false);
      hand.grip = 'view';
    });
    LET_GO.forEach(function (type) { window.addEventListener(type, letGo, true); });
    POINTER_SEEN.forEach(function (type) {
      window.addEventListener(type, function (event) {
        if (!(event.buttons & 1)) letGo();
      }, { capture: true, passive: true });
    });
    window.addEventListener('blur', function (event) {
      if (event.target === window) letGo();
    });
    area.addEventListener('focusin', function (event) {
      if (event.target !== area && area.contains(event.target)) personFocuses(area, event.target);
    });
    document.addEventListener('keydown', function (event) {
      var way = scrollKey(event, area);
      if (way) personMoves(area, way === 'end');
    });
    area.addEventListener('scroll', function () { scrolled(area); });
    watchSizes(area);
  }

  function away() {
    var gone = new Error('The answer left the page while it was drawn');
    gone.dropped = true;
    return gone;
  }

  // An answer's bubble, kept while its message is drawn. Its text is
  // rendered in the Markdown worker, one render at a time and the newest
  // text next, so the page never waits for marked; what comes back is put
  // in by what changed (VelkMarkdown.Drawing), a slice at a time. The bubble
  // is busy while a render is on the way and shows the text (its
  // beginning, when long) until the first comes.
  //
  // Its state is one value, made anew for each text it is to show:
  // { text, live, lead, is }, `is` one of
  //   'text'       shown as it was, its render not asked for yet;
  //   'rendering'  its render with the worker or being put in;
  //   'drawn'      drawn as Markdown;
  //   'late'       its render ran out of time, or was dropped while the
  //                bubble was away: shown as text until the bubble is drawn
  //                anew (never again while it stays in place);
  //   'refused'    nested too deep to draw: shown as text.
  // `live` while its message streams; a live text after a render that
  // failed shows as text, and the final text has a render of its own.
  // `lead` for the running turn's answer, from its first live text until
  // its final text is drawn (or shown as text): its renders come before
  // every other bubble's (then come the others by where they are, see
  // LEAD), nothing else starts in the worker meanwhile, and each one put in
  // ends the view at the area's end. Any other render put in leaves the
  // view as the person has it (see "the view"). Without workers the page
  // renders each text at once.
  function Answer() {
    this.el = bubble('assistant', '');
    this.inner = this.el.firstChild;
    this.drawing = new VelkMarkdown.Drawing(this.inner, VelkUtils.sanitizeMarkdown);
    // The text the drawing shows, null while the bubble shows a text.
    this.drawnText = null;
    this.state = null;
    // The render on its way: { state }.
    this._job = null;
    // Its rank by its place, and when it was read.
    this._place = { rank: SHOWN, above: false, seen: false };
    this._rankKept = -1;
    // When the turn's answer last had new text, and the wake at its pause.
    this._textAt = 0;
    this._pause = null;
  }

  Answer.prototype.show = function (value, live) {
    var text = String(value === null || value === undefined ? '' : value);
    live = !!live;
    var was = this.state;
    var anew = !this.el.isConnected;
    if (was && was.text === text && was.live === live && !(anew && was.is === 'late')) {
      if (anew) this._pump();
      return;
    }
    var state = { text: text, live: live, lead: live || !!(was && was.lead && was.live), is: 'text' };
    // The stream goes on as text after a render that failed.
    if (was && was.live && live && (was.is === 'late' || was.is === 'refused')) state.is = was.is;
    this.state = state;
    if (!was) fill(this.inner, preview(text));
    var worker = markdownRenderer();
    if (worker && state.lead) {
      var self = this;
      this._textAt = window.performance.now();
      worker.lead(function () { return self._holds(); });
      // The worker looks again once the answer has paused for long enough.
      window.clearTimeout(this._pause);
      this._pause = window.setTimeout(function () { worker.wake(); }, LEAD_PAUSE_MS + 1);
    }
    this._pump();
  };

  // The turn's answer holds the worker (LEAD) while it has a text to
  // render or put in, and for a moment after each new text: the model's
  // next piece comes sooner. A pause longer than that (the model thinking,
  // a tool call) leaves the worker to the other bubbles; its next text
  // leads again at once.
  Answer.prototype._holds = function () {
    if (!this._leading()) return 0;
    if (this._job || this.state.is === 'text') return LEAD;
    return window.performance.now() - this._textAt < LEAD_PAUSE_MS ? LEAD : 0;
  };

  // Whether it is the running turn's answer, on screen, whose final text
  // is not yet drawn.
  Answer.prototype._leading = function () {
    var s = this.state;
    return this.el.isConnected && s.lead && (s.live || s.is === 'text' || s.is === 'rendering');
  };

  // Whether what is put in waits: while a press holds the view, anything
  // in view or above it; while the person scrolls, anything that starts
  // above the view but the turn's answer. A selection holds nothing: what
  // is drawn keeps it (see _change).
  Answer.prototype._waits = function () {
    if (!this.el.isConnected) return false;
    if (pressed()) return this._where().seen;
    return scrolling() && !this._leading() && this._where().above;
  };

  // Its place, read once each time the view is kept: between two, what
  // slices put in is not laid out.
  Answer.prototype._where = function () {
    if (this._rankKept !== view.kept) {
      this._place = placeOf(this.el);
      this._rankKept = view.kept;
    }
    return this._place;
  };

  Answer.prototype._rank = function () {
    if (!this.el.isConnected) return 0;
    if (this._leading()) return LEAD;
    return this._where().rank;
  };

  // Starts what the state asks for, when no render is on its way.
  Answer.prototype._pump = function () {
    if (this._job) return;
    var s = this.state;
    if (s.is === 'text' && s.text === this.drawnText) s.is = 'drawn';
    if (s.is === 'late' || s.is === 'refused') {
      if (this.drawnText !== null || this.inner.textContent !== s.text) this._showText(s.text);
    }
    if (s.is !== 'text') {
      this.inner.removeAttribute('aria-busy');
      if (renderer) renderer.wake();
      return;
    }
    var worker = markdownRenderer();
    if (worker) this._render(worker, s);
    else this._renderHere(s);
  };

  Answer.prototype._renderHere = function (s) {
    var self = this;
    try {
      var draw = this._drawJob(VelkMarkdown.toPieces(s.text));
      this._change(function () { draw.run(Infinity); });
      this.inner.classList.remove('chat-bubble-text');
      this.drawnText = s.text;
      s.is = 'drawn';
    } catch (e) {
      console.warn('Could not render an answer:', errorText(e));
      s.is = 'refused';
      self._showText(s.text);
    }
    this.inner.removeAttribute('aria-busy');
  };

  Answer.prototype._render = function (worker, s) {
    var self = this;
    var job = { state: s };
    this._job = job;
    s.is = 'rendering';
    this.inner.setAttribute('aria-busy', 'true');
    var finish = function (error) {
      if (self._job !== job) return;
      self._job = null;
      if (!error) {
        s.is = 'drawn';
      } else if (error.dropped) {
        // Back in place before its render went: it renders now.
        s.is = self.el.isConnected ? 'text' : 'late';
      } else {
        console.warn('Could not render an answer:', errorText(error));
        s.is = error.timedOut ? 'late' : 'refused';
        var now = self.state;
        if (now === s) self._showText(s.text);
        else if (now.live && s.live && now.is === 'text') now.is = s.is;
      }
      self._pump();
    };
    worker.render(s.text, renderDeadline(s.text), function () { return self._rank(); })
      .then(function (pieces) { return self._put(job, pieces); })
      .then(function () { finish(null); }, finish);
  };

  // A drawing anew replaces the text shown until then once it is whole:
  // the text keeps its style until then.
  Answer.prototype._drawJob = function (pieces) {
    if (this.drawnText === null) this.drawing.forget();
    return this.drawing.update(pieces);
  };

  // Puts the render in, a slice at a time, in the time the renders ranked
  // above it leave; stops when the bubble leaves the page or the sign-in
  // ends.
  Answer.prototype._put = function (job, pieces) {
    var self = this;
    var since = signIn;
    var draw = this._drawJob(pieces);
    var inner = this.inner;
    this.drawnText = null;
    return new Promise(function (resolve, reject) {
      VelkMarkdown.putIn({
        rank: function () { return self._job !== job || since !== signIn ? 0 : self._rank(); },
        waits: function () { return self._waits(); },
        run: function (ms) {
          return self._change(function () {
            var finished = draw.run(ms);
            if (finished) inner.classList.remove('chat-bubble-text');
            return finished;
          });
        },
        done: function () {
          self.drawnText = job.state.text;
          // All in: shown with the view kept, now.
          if (view.area === self.el.parentNode) keepView();
          resolve();
        },
        fail: function (error) {
          self.drawing.forget();
          reject(error || away());
        }
      });
    });
  };

  // The bubble's content changed by `change`, the person's selection kept
  // on the words it was on: the turn's answer ends the view at the area's
  // end.
  Answer.prototype._change = function (change) {
    var out = VelkUtils.keepSelection(this.inner, change);
    if (this.el.isConnected) changed(this.el.parentNode, this.state.lead);
    return out;
  };

  Answer.prototype._showText = function (text) {
    var inner = this.inner;
    this.drawing.forget();
    this.drawnText = null;
    this._change(function () { fill(inner, text); });
  };

  // The page's own markup, every value in it escaped, as nodes.
  function nodesOf(html) {
    var template = document.createElement('template');
    template.innerHTML = html;
    return Array.prototype.slice.call(template.content.childNodes);
  }

  // What the drawing of a message depends on: the message, its text and
  // calls, and the results drawn with it.
  function entryKey(m, results) {
    var key = [m.role, m.content, m.tool_calls];
    results.forEach(function (r) { key.push(r, r.content); });
    return key;
  }

  function row(label, value, warn) {
    return '<div class="agent-row' + (warn ? ' agent-warn' : '') + '"><span class="agent-row-label">' + esc(label) +
      '</span> <span class="agent-row-value">' + value + '</span></div>';
  }

  function section(title, text) {
    return '<details class="agent-section"><summary>' + esc(title) + '</summary><pre>' + esc(text) + '</pre></details>';
  }

  function listItems(items) {
    return '<ul class="agent-list">' + items.map(function (item) {
      return '<li>' + esc(typeof item === 'string' ? item : JSON.stringify(item)) + '</li>';
    }).join('') + '</ul>';
  }

  function countOf(value) {
    return Array.isArray(value) ? value.length : 0;
  }

  // `raw` is the tool result the card was read from.
  function cardBody(kind, result, raw) {
    var html = '';
    if ((kind === 'report' || kind === 'edit-report') && result.report !== undefined && result.report !== null) {
      var report = isObject(result.report) ? result.report : {};
      html += row('ID:', esc(report.report_id || 'N/A'));
      html += row('Name:', esc(report.report_name || 'N/A'));
      html += row('Queries:', esc(countOf(report.queries)));
      if (report.aggregation_type) {
        html += row('Aggregation:', esc(report.aggregation_type + '(' + (report.aggregation_field || '?') + ')'));
      }
      return html + section('Full Definition', prettyOr(result.report, raw));
    }
    if ((kind === 'pipeline' || kind === 'edit-pipeline') && result.yaml !== undefined && result.yaml !== null) {
      var errors = Array.isArray(result.validation_errors) ? result.validation_errors : [];
      if (errors.length) html += row('Validation:', esc(errors.length + ' error(s)') + listItems(errors), true);
      return html + section('Pipeline YAML', String(result.yaml));
    }
    if (kind === 'tool' && result.tool !== undefined && result.tool !== null) {
      var def = isObject(result.tool) ? result.tool : {};
      html += row('Name:', esc(def.name || 'N/A'));
      html += row('Display:', esc(def.display_name || 'N/A'));
      html += row('Base URL:', esc(def.base_url || 'N/A'));
      html += row('Auth:', esc((isObject(def.auth) && def.auth.type) || 'none'));
      html += row('Endpoints:', esc(countOf(def.endpoints)));
      return html + section('Full Definition', prettyOr(result.tool, raw));
    }
    var hasReport = result.report !== undefined && result.report !== null;
    var hasYaml = result.yaml !== undefined && result.yaml !== null;
    if (result.error && !hasReport && !hasYaml) {
      html += row('Error:', esc(typeof result.error === 'string' ? result.error : JSON.stringify(result.error)), true);
      if (Array.isArray(result.suggestions) && result.suggestions.length) {
        html += row('Suggestions:', listItems(result.suggestions));
      }
    }
    return html;
  }

  // ---- Chat ------------------------------------------------------------

  var Chat = {
    threads: [],
    activeThreadId: null,
    isLoading: false,
    MAX_TOOL_ROUNDS: 25,
    RENDER_DEADLINE_MS: RENDER_DEADLINE_MS,
    tools: window.ChatTools || [],
    agentCounter: 0,
    _toolToggleCounter: 0,
    // The running turn; a turn of an earlier sign-in or a stopped one is no longer it.
    _turn: null,
    // The assistant message the running turn is streaming into, and that turn.
    _streaming: null,
    _streamingTurn: null,
    // The frame that will draw the live answer, while one is asked for.
    _frame: null,
    // Each drawn message's elements and what they show (see _entry).
    _drawn: new WeakMap(),

    parseStreamLine: parseStreamLine,
    mergeToolCalls: mergeToolCalls,
    orderedToolCalls: orderedToolCalls,
    StreamCollector: StreamCollector,
    renderMarkdown: renderMarkdown,

    _storageKey: function (base) {
      var account = window.Auth && Auth.account;
      return account && account.homeAccountId ? base + '_' + account.homeAccountId : base;
    },

    getApiClient: function () {
      return (window.App && App.api) || null;
    },

    init: function () {
      // A turn of an earlier sign-in stops at its next step; this one may send.
      this._turn = null;
      this._stopStreaming();
      this._drawn = new WeakMap();
      this.isLoading = false;
      this.loadThreads();
      bindControls();
      this.renderThreadList();
      var active = this.activeThreadId ? this._find(this.activeThreadId) : null;
      if (active) this.switchToThread(active.id);
      else if (this.threads.length > 0) this.switchToThread(this.threads[0].id);
      else this.createNewThread();
      $('chat-input').disabled = false;
      $('send-chat-btn').disabled = false;
    },

    // Sign-out: the renders of this sign-in's answers go.
    reset: function () {
      signIn++;
      if (renderer) renderer.dropAll();
    },

    loadThreads: function () {
      var list = [];
      try {
        var raw = localStorage.getItem(this._storageKey('chat_threads'));
        if (raw !== null) list = JSON.parse(raw);
      } catch (e) {
        console.error('Failed to load chat threads:', errorText(e));
        list = [];
      }
      this.threads = Array.isArray(list) ? list.filter(isThread) : [];
      this.activeThreadId = localStorage.getItem(this._storageKey('chat_active_thread'));
    },

    saveThreads: function () {
      try {
        localStorage.setItem(this._storageKey('chat_threads'), JSON.stringify(this.threads));
        if (this.activeThreadId) localStorage.setItem(this._storageKey('chat_active_thread'), this.activeThreadId);
      } catch (e) {
        console.error('Failed to save chat threads:', errorText(e));
      }
    },

    _find: function (threadId) {
      for (var i = 0; i < this.threads.length; i++) {
        if (this.threads[i].id === threadId) return this.threads[i];
      }
      return null;
    },

    _activeThread: function () {
      return this.activeThreadId ? this._find(this.activeThreadId) : null;
    },

    _showTitle: function (thread) {
      $('chat-thread-title').textContent = thread && typeof thread.title === 'string' ? thread.title : 'New Chat';
    },

    createNewThread: function () {
      var now = Date.now();
      // Two threads made in one millisecond get the next free number.
      var n = now;
      while (this._find(String(n))) n++;
      var thread = { id: String(n), title: 'New Chat', createdAt: now, messages: [] };
      this.threads.unshift(thread);
      this.activeThreadId = thread.id;
      this.saveThreads();
      this._showTitle(thread);
      this.renderMessages(thread.messages);
      this.renderThreadList();
      return thread;
    },

    switchToThread: function (threadId) {
      this.activeThreadId = threadId;
      try {
        localStorage.setItem(this._storageKey('chat_active_thread'), threadId);
      } catch (e) {
        console.error('Failed to save chat threads:', errorText(e));
      }
      var thread = this._find(threadId);
      if (thread) {
        this._showTitle(thread);
        this.renderMessages(thread.messages);
      }
      this.renderThreadList();
    },

    deleteThread: function (threadId, event) {
      if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
      var wasActive = this.activeThreadId === threadId;
      this.threads = this.threads.filter(function (t) { return t.id !== threadId; });
      this.saveThreads();
      if (wasActive) {
        if (this.threads.length > 0) this.switchToThread(this.threads[0].id);
        else this.createNewThread();
      }
      this.renderThreadList();
    },

    clearCurrentThread: function () {
      var thread = this._activeThread();
      if (!thread) return;
      // A new list: a running turn sees its messages gone and stops.
      thread.messages = [];
      thread.title = 'New Chat';
      this.saveThreads();
      this.renderMessages(thread.messages);
      this._showTitle(thread);
      this.renderThreadList();
    },

    renderThreadList: function () {
      var list = $('chat-thread-list');
      if (!list) return;
      if (this.threads.length === 0) {
        list.innerHTML = '<p class="text-muted">No conversations</p>';
        return;
      }
      var activeId = this.activeThreadId;
      list.innerHTML = this.threads.map(function (t) {
        return '<div class="chat-thread-item' + (t.id === activeId ? ' active' : '') + '" data-thread-id="' + esc(t.id) + '">' +
          '<span class="chat-thread-name">' + esc(typeof t.title === 'string' ? t.title : 'New Chat') + '</span>' +
          '<button type="button" class="chat-thread-delete" data-thread-id="' + esc(t.id) + '" title="Delete">\u00D7</button>' +
          '</div>';
      }).join('');
    },

    renderMessages: function (messages) {
      var area = $('chat-messages');
      if (!area) return;
      messages = Array.isArray(messages) ? messages : [];
      if (messages.length === 0) {
        area.innerHTML = '<p class="chat-empty text-muted">Start a new conversation. Try asking about your data!</p>';
        return;
      }
      var nodes = [];
      for (var i = 0; i < messages.length; i++) {
        var m = messages[i];
        if (!isObject(m)) continue;
        var results = [];
        if (m.role === 'assistant' && toolCallsOf(m)) {
          while (i + 1 < messages.length && isObject(messages[i + 1]) && messages[i + 1].role === 'tool') {
            results.push(messages[++i]);
          }
        }
        nodes.push.apply(nodes, this._entry(m, results, m === this._streaming));
      }
      // Elements drawn before stay where they are: put back, a long answer
      // would be laid out all over again.
      if (!sameItems(area.childNodes, nodes)) VelkUtils.placeChildren(area, nodes);
      toEnd(area);
    },

    // The elements of one message (an assistant's with the results of its
    // calls), made once and drawn again as they are while what they show is
    // the same. A message that cannot be drawn shows as its text.
    _entry: function (m, results, live) {
      var key = entryKey(m, results);
      var kept = this._drawn.get(m);
      if (!kept || !sameItems(kept.key, key)) {
        var before = kept;
        kept = { key: key, nodes: [], answer: null, view: null };
        try {
          this._makeEntry(m, results, kept, before);
        } catch (e) {
          console.warn('Could not draw a message:', errorText(e));
          kept.answer = null;
          kept.view = null;
          kept.nodes = [];
          var text = valueText(m.content);
          if (m.role === 'user') kept.nodes.push(bubble('user', text));
          else if (text) kept.nodes.push(kept.answer = bubble('assistant', text));
        }
        this._drawn.set(m, kept);
      }
      if (kept.view) kept.view.show(m.content, live);
      if (kept.answer) {
        if (live) kept.answer.id = 'streaming-msg';
        else kept.answer.removeAttribute('id');
      }
      return kept.nodes;
    },

    _makeEntry: function (m, results, kept, before) {
      if (m.role === 'user') {
        kept.nodes.push(bubble('user', valueText(m.content)));
      } else if (m.role === 'assistant') {
        var calls = toolCallsOf(m);
        if (calls) kept.nodes = nodesOf(this._renderToolGroup(calls, results));
        if (m.content) {
          // New results redraw the group; the answer's text only when it changed.
          kept.view = before && before.view ? before.view : new Answer();
          kept.answer = kept.view.el;
          kept.nodes.push(kept.answer);
        }
      } else if (m.role === 'tool') {
        var card = agentResult(m.content);
        if (card) kept.nodes = nodesOf(this._renderCard(card, m.content));
      }
    },

    _renderToolGroup: function (calls, results) {
      var n = ++this._toolToggleCounter;
      var names = calls.map(callName);
      var label;
      if (names.some(function (name) { return AGENT_TOOLS.indexOf(name) !== -1; })) {
        label = 'Agent working on ' + labelName(names[0]);
      } else if (calls.length === 1) {
        label = 'Used ' + labelName(names[0]);
      } else {
        label = 'Used ' + calls.length + ' tools';
      }
      var detail = calls.map(function (call, k) {
        var out = '<div class="chat-tool-call"><pre class="chat-tool-name">' + esc(names[k]) + '</pre>' +
          '<pre class="chat-tool-args">' + esc(prettyText(callArguments(call))) + '</pre>';
        var result = results[k];
        if (result && !agentResult(result.content)) {
          out += '<div class="chat-tool-result-label">Result</div><pre class="chat-tool-result">' +
            esc(prettyText(result.content)) + '</pre>';
        }
        return out + '</div>';
      }).join('');
      var self = this;
      var cards = results.map(function (result) {
        var card = agentResult(result.content);
        return card ? self._renderCard(card, result.content) : '';
      }).join('');
      return '<div class="chat-tool-group">' +
        '<div class="chat-tool-toggle" id="tool-toggle-' + n + '"><span class="chat-tool-chevron">\u25BE</span> ' +
        '<span class="chat-tool-label">' + esc(label) + '</span></div>' +
        '<div class="chat-tool-detail" id="tool-detail-' + n + '">' + detail + '</div>' + cards + '</div>';
    },

    _renderCard: function (answer, raw) {
      var n = ++this.agentCounter;
      var result = isObject(answer.result) ? answer.result : {};
      var kind = typeof answer.agent === 'string' ? answer.agent : '';
      var valid = result.valid === true;
      var title = own(CARD_TITLES, kind) ? CARD_TITLES[kind] : '';
      return '<div class="agent-card ' + (valid ? 'agent-ok' : 'agent-err') + '" id="agent-card-' + n + '">' +
        '<div class="agent-card-header"><span class="agent-badge">' + (valid ? '\u2713' : '\u2717') + '</span>' +
        '<span class="agent-title">' + esc(title) + '</span>' +
        '<span class="agent-summary">' + (valid ? 'Success' : 'Failed') + '</span>' +
        '<span class="agent-chevron">\u25BE</span></div>' +
        '<div class="agent-card-body">' + cardBody(kind, result, raw) + '</div></div>';
    },

    addErrorMessage: function (content) {
      var area = $('chat-messages');
      if (!area) return;
      var line = document.createElement('div');
      line.className = 'chat-error';
      line.innerHTML = esc(content);
      area.appendChild(line);
      toEnd(area);
    },

    _fitInput: function () {
      var input = $('chat-input');
      input.style.height = 'auto';
      input.style.height = Math.min(input.scrollHeight, 120) + 'px';
    },

    // ---- turns ---------------------------------------------------------

    sendMessage: async function () {
      var input = $('chat-input');
      var text = input.value.trim();
      if (!text || this.isLoading) return;
      var api = this.getApiClient();
      if (!api) {
        this.addErrorMessage('Not connected to tessmar. Please sign in first.');
        return;
      }
      var thread = this._activeThread();
      if (!thread) return;
      var message = { role: 'user', content: text };
      thread.messages.push(message);
      if (thread.messages.length === 1) {
        thread.title = text.length > 30 ? text.slice(0, 30) + '...' : text;
        this._showTitle(thread);
        this.renderThreadList();
      }
      this.saveThreads();
      this.renderMessages(thread.messages);
      input.value = '';
      input.style.height = 'auto';
      this.isLoading = true;
      $('send-chat-btn').disabled = true;

      var turn = { api: api, thread: thread, message: message };
      this._turn = turn;
      try {
        await this.processWithToolCalls(thread, 0, turn);
      } catch (e) {
        if (this._alive(turn) && this._shown(turn)) this.addErrorMessage('Error: ' + errorText(e));
      } finally {
        if (this._turn === turn) {
          this._turn = null;
          this._stopStreaming();
          this.isLoading = false;
          $('send-chat-btn').disabled = false;
          // Words the person has selected stay selected: the field would
          // take the selection with the focus.
          if (!VelkUtils.hasSelection(document)) input.focus();
        }
      }
    },

    // Whether the turn may go on: same sign-in, its thread kept, its user
    // message still in it.
    _alive: function (turn) {
      if (this.getApiClient() !== turn.api) return false;
      if (this.threads.indexOf(turn.thread) === -1) return false;
      return !turn.message || turn.thread.messages.indexOf(turn.message) !== -1;
    },

    // Whether the turn's thread is the one on screen.
    _shown: function (turn) {
      return this._activeThread() === turn.thread;
    },

    _draw: function (turn) {
      if (this._shown(turn)) this.renderMessages(turn.thread.messages);
    },

    _requestMessages: function (messages) {
      var out = [];
      for (var i = 0; i < messages.length; i++) {
        var m = messages[i];
        if (!isObject(m)) continue;
        if (m.role === 'tool') {
          out.push({ role: 'tool', content: m.content, tool_call_id: m.tool_call_id });
        } else if (Array.isArray(m.tool_calls)) {
          out.push({ role: 'assistant', content: m.content ? m.content : null, tool_calls: m.tool_calls });
          // Its results, then an error for each call left without one (a
          // closed window or a stopped turn): the model refuses a call
          // without a result.
          var answered = {};
          while (i + 1 < messages.length && isObject(messages[i + 1]) && messages[i + 1].role === 'tool') {
            var result = messages[++i];
            out.push({ role: 'tool', content: result.content, tool_call_id: result.tool_call_id });
            answered[result.tool_call_id] = true;
          }
          m.tool_calls.forEach(function (call) {
            var id = call && call.id;
            if (!own(answered, id)) out.push({ role: 'tool', content: INCOMPLETE, tool_call_id: id });
          });
        } else {
          out.push({ role: m.role, content: m.content });
        }
      }
      return out;
    },

    // The live answer is drawn at most once a frame, however many pieces
    // arrive; the turn draws the final text itself.
    _showStreaming: function (message) {
      if (this._streaming !== message || this._frame !== null) return;
      var self = this;
      this._frame = window.requestAnimationFrame(function () {
        self._frame = null;
        self._paintStreaming();
      });
    },

    _paintStreaming: function () {
      var turn = this._streamingTurn;
      var message = this._streaming;
      if (!message || !this._alive(turn) || !this._shown(turn)) return;
      var area = $('chat-messages');
      var nodes = this._entry(message, [], true);
      var el = nodes[nodes.length - 1];
      if (!el) return;
      var old = $('streaming-msg');
      if (old && old !== el && area.contains(old)) area.replaceChild(el, old);
      else if (!area.contains(el)) area.appendChild(el);
      toEnd(area);
    },

    _stopStreaming: function () {
      if (this._frame !== null) window.cancelAnimationFrame(this._frame);
      this._frame = null;
      this._streaming = null;
      this._streamingTurn = null;
    },

    _showProgress: function (turn, name) {
      this._hideProgress();
      if (!this._shown(turn)) return;
      var line = document.createElement('div');
      line.id = 'agent-loading';
      line.className = 'agent-loading';
      line.innerHTML = '<span class="chat-spinner"></span><span class="agent-loading-text">' +
        esc(name.replace('velk_create_', '') + ' agent working...') + '</span>';
      var area = $('chat-messages');
      area.appendChild(line);
      toEnd(area);
    },

    _hideProgress: function () {
      var line = $('agent-loading');
      if (line) line.remove();
    },

    _readStream: async function (turn, response, collector) {
      var body = response.body;
      if (body && typeof body.getReader === 'function') {
        var reader = body.getReader();
        for (;;) {
          var part = await reader.read();
          if (part.done) break;
          if (!this._alive(turn)) {
            reader.cancel().catch(function () {});
            return false;
          }
          collector.push(part.value);
        }
        collector.end();
      } else {
        var text = await response.text();
        text.split('\n').forEach(function (line) { collector.line(line); });
      }
      return true;
    },

    processWithToolCalls: async function (thread, depth, turn) {
      depth = depth || 0;
      turn = turn || { api: this.getApiClient(), thread: thread, message: null };
      if (!this._alive(turn)) return;
      if (depth >= this.MAX_TOOL_ROUNDS) {
        thread.messages.push({ role: 'assistant', content: MAX_ROUNDS_TEXT, tool_calls: null });
        this.saveThreads();
        this._draw(turn);
        return;
      }
      var api = turn.api;
      if (!api) throw new Error('Not connected to tessmar.');

      var response = await api.requestStream('/api/ai/chat', {
        method: 'POST',
        body: JSON.stringify({
          model: 'gpt-4.1',
          messages: this._requestMessages(thread.messages),
          tools: this.tools,
          tool_choice: 'auto',
          max_tokens: 4096,
          stream: true
        })
      });
      if (!this._alive(turn)) {
        if (response.body && typeof response.body.cancel === 'function') response.body.cancel().catch(function () {});
        return;
      }

      // The answer goes into this object, wherever the thread's list moved it.
      var placeholder = { role: 'assistant', content: '', tool_calls: null };
      thread.messages.push(placeholder);
      this._streaming = placeholder;
      this._streamingTurn = turn;
      this._draw(turn);

      var self = this;
      var collector = new StreamCollector(function (text) {
        placeholder.content = text;
        self._showStreaming(placeholder);
      });
      var finished = false;
      try {
        finished = await this._readStream(turn, response, collector);
      } finally {
        // What arrived stays in the thread, and shows whole, also when the
        // stream broke.
        placeholder.content = collector.text;
        if (this._streaming === placeholder) this._stopStreaming();
        if (!finished && this._alive(turn)) this._draw(turn);
      }
      var calls = collector.toolCalls();
      placeholder.tool_calls = calls.length ? calls : null;
      if (!finished || !this._alive(turn)) return;
      this.saveThreads();
      this._draw(turn);
      if (!calls.length) return;

      for (var k = 0; k < calls.length; k++) {
        var call = calls[k];
        if (!this._alive(turn)) return;
        var result = await this._runToolCall(turn, call);
        if (!this._alive(turn)) return;
        thread.messages.push({ role: 'tool', content: result, tool_call_id: call.id });
      }
      this.saveThreads();
      this._draw(turn);
      return this.processWithToolCalls(thread, depth + 1, turn);
    },

    _runToolCall: async function (turn, call) {
      var name = callName(call);
      var args = callArguments(call);
      if (ChatToolExecutor.needsConsent(name, args)) {
        var allowed = await VelkUtils.confirmDialog({
          title: 'Allow ' + name + '?',
          message: pretty(ChatToolExecutor.parseArguments(args)),
          okLabel: 'Allow',
          verbatim: true
        });
        if (!allowed) return DECLINED;
        if (!this._alive(turn)) return DECLINED;
      }
      var agentTool = AGENT_TOOLS.indexOf(name) !== -1;
      if (agentTool) this._showProgress(turn, name);
      try {
        return await ChatToolExecutor.executeToolCall(turn.api, call);
      } finally {
        if (agentTool) this._hideProgress();
      }
    },

    // ---- the context dialog --------------------------------------------

    showContext: async function () {
      var api = this.getApiClient();
      if (!api) {
        window.alert('Not connected to tessmar.');
        return;
      }
      var modal = $('context-modal');
      var content = $('context-content');
      modal.classList.remove('hidden');
      content.textContent = 'Loading context...';
      try {
        var data = (await api.request('/api/ai/context')) || {};
        var bridges = VelkUtils.listFrom(data.bridges);
        var html = '<h4>System Prompt</h4><pre class="context-prompt">' + esc(data.system_prompt) + '</pre>';
        if (bridges.length) {
          html += '<h4>Available Bridges (' + esc(data.total_bridges) + ')</h4><ul class="context-bridges">' +
            bridges.map(function (b) {
              b = isObject(b) ? b : {};
              return '<li><strong>' + esc(b.display_name) + '</strong> (' + esc(b.system) + ', bridge_name: &quot;' +
                esc(b.name) + '&quot;)</li>';
            }).join('') + '</ul>';
        } else {
          html += '<p class="text-muted">No bridges configured</p>';
        }
        content.innerHTML = html;
      } catch (e) {
        content.textContent = 'Failed to load context: ' + errorText(e);
      }
    },

    closeContextModal: function () {
      $('context-modal').classList.add('hidden');
    }
  };

  window.Chat = Chat;
  // Registered before the page shell's own handler, so it runs first, with
  // no account yet; the shell calls init again after each sign-in.
  document.addEventListener('DOMContentLoaded', function () { Chat.init(); });
})();
