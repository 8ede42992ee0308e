// A model's Markdown answer as HTML, not yet sanitised, whole or in pieces.
// The same file runs in the page (after marked) and as the page's Markdown
// worker, where it loads marked itself, says { ready } and answers each
// { id, text } with { id, pieces } or { id, error }: some shapes take
// marked time that grows with the square of their length in the window's
// engine, and there they cannot stall the page.
(function (scope) {
  'use strict';

  // No document anyone writes nests deeper; an answer that does is refused
  // before it is drawn (parsing and laying out such a tree grow with the
  // square of its depth), the same way in every engine, whatever its stack.
  var MAX_DEPTH = 64;

  // The deepest run of container markers (quote marks, list bullets and
  // numbers) opening one line: a cheap bound read before lexing, since the
  // lexer walks the whole nesting of such a line before the depth is known.
  // It never counts more than marked nests: lines in code, HTML and rules
  // count nothing, a line that may go on a paragraph counts only markers
  // that break one, and once the text has something whose end it cannot
  // tell (a fence in a container, code that may have left its list, raw
  // HTML that runs past blank lines) it counts no further, leaving the rest
  // to the depth of the lexer's tokens.
  function markerDepth(text) {
    var deepest = 0;
    var fence = null;  // the open fence: { mark, length, indent }
    var html = false;  // in HTML that ends at a blank line
    var after = false;  // the line before had text a paragraph may go on with
    for (var start = 0; start <= text.length;) {
      var end = start;
      while (end < text.length && !isBreak(text.charCodeAt(end))) end++;
      var next = end + (text.charCodeAt(end) === 13 && text.charCodeAt(end + 1) === 10 ? 2 : 1);
      var i = start;
      var column = 0;
      var tab = false;
      for (; i < end && isBlank(text.charCodeAt(i)); i++) {
        if (text.charCodeAt(i) === 9) tab = true;
        column = text.charCodeAt(i) === 9 ? column + 4 - column % 4 : column + 1;
      }
      var blank = i === end;
      var opens = blank ? null : fenceAt(text, i, end);
      if (fence) {
        // Only a line as indented as the opening one may close it; one less
        // indented may have ended the list it was in.
        if (!blank && (column < fence.indent || (tab && fence.indent > 0))) return deepest;
        if (!blank && column === fence.indent && !tab && closesFence(text, i, end, fence)) fence = null;
      } else if (blank) {
        html = false;
      } else if (opens) {
        if (html || tab) return deepest;
        fence = opens;
        fence.indent = column;
      } else if (html) {
        // (its text is not read)
      } else if (text.charCodeAt(i) === 60) {  // <
        if (!endsAtBlank(text, i + 1, end)) return deepest;
        html = true;
      } else if (column < 4 && !tab) {
        var line = lineMarkers(text, i, end, !after);
        if (line.depth > deepest) deepest = line.depth;
        if (line.lost) return deepest;
        if (line.html) html = true;
      }
      after = !blank;
      start = next;
    }
    return deepest;
  }

  function isBreak(c) {
    return c === 10 || c === 13;
  }

  function isBlank(c) {
    return c === 32 || c === 9;
  }

  function isGap(text, i) {
    return i >= text.length || isBlank(text.charCodeAt(i)) || isBreak(text.charCodeAt(i));
  }

  // The markers opening one line, from `i` to its end `end`; `fresh` when no
  // paragraph may be open before it. Answers { depth }, with `html` when
  // HTML follows them and `lost` when a fence does.
  function lineMarkers(text, i, end, fresh) {
    var depth = 0;
    var rule = null;
    while (i < end) {
      var c = text.charCodeAt(i);
      var width = 1;
      if (c === 45 || c === 42 || c === 43) {  // - * +
        if (!isGap(text, i + 1)) break;
        if (rule === null) rule = ruleFrom(text, i, end);
        if (i >= rule.start && i <= rule.last) break;
      } else if (c >= 48 && c <= 57) {
        var j = i;
        while (j < end && j - i < 10 && text.charCodeAt(j) >= 48 && text.charCodeAt(j) <= 57) j++;
        var mark = text.charCodeAt(j);
        // A paragraph is broken only by a list that starts at 1.
        if (j - i > 9 || (mark !== 46 && mark !== 41) || !isGap(text, j + 1) || (!fresh && (j - i !== 1 || c !== 49))) break;
        width = j + 1 - i;
      } else if (c !== 62) {  // >
        if (fenceAt(text, i, end)) return { depth: depth, lost: true };
        if (c === 60) return endsAtBlank(text, i + 1, end) ? { depth: depth, html: true } : { depth: depth, lost: true };
        break;
      }
      var k = i + width;
      var spaces = 0;
      while (k < end && text.charCodeAt(k) === 32) { k++; spaces++; }
      if (c !== 62) {
        // An empty item breaks no paragraph; the item's own text starts afresh.
        if (!fresh && k === end) break;
        fresh = true;
      }
      depth++;
      // Past four blanks (or at a tab) the rest is code or text.
      if (spaces >= 4 || (k < end && text.charCodeAt(k) === 9)) break;
      i = k;
    }
    return { depth: depth };
  }

  // Where a thematic break (a run of one of - * _ with blanks, at least
  // three) may begin on the line from `i` to `end`: anywhere from `start`
  // to `last`.
  function ruleFrom(text, i, end) {
    var mark = 0;
    var count = 0;
    var last = -1;
    var k = end - 1;
    for (; k >= i; k--) {
      var c = text.charCodeAt(k);
      if (isBlank(c)) continue;
      if (c !== 45 && c !== 42 && c !== 95) break;
      if (mark === 0) mark = c;
      if (c !== mark) break;
      if (++count === 3) last = k;
    }
    return { start: k + 1, last: last };
  }

  // The fence a line opens at `i`: { mark, length }, or null.
  function fenceAt(text, i, end) {
    var c = text.charCodeAt(i);
    if (c !== 96 && c !== 126) return null;  // ` ~
    var j = i;
    while (j < end && text.charCodeAt(j) === c) j++;
    if (j - i < 3) return null;
    if (c === 96 && text.slice(j, end).indexOf('`') !== -1) return null;
    return { mark: c, length: j - i };
  }

  function closesFence(text, i, end, fence) {
    var j = i;
    while (j < end && text.charCodeAt(j) === fence.mark) j++;
    if (j - i < fence.length) return false;
    while (j < end && isBlank(text.charCodeAt(j))) j++;
    return j === end;
  }

  // Whether HTML opening at `i` (after its <) ends at a blank line: not
  // pre, script, style or textarea, nor a comment or the like.
  function endsAtBlank(text, i, end) {
    var c = text.charCodeAt(i);
    if (c === 33 || c === 63) return false;  // ! ?
    return !/^(pre|script|style|textarea)/i.test(text.slice(i, Math.min(end, i + 8)));
  }

  function tokenDepth(tokens) {
    var deepest = 0;
    var stack = [[tokens, 1]];
    var push = function (list, depth) { if (Array.isArray(list)) stack.push([list, depth]); };
    while (stack.length) {
      var top = stack.pop();
      var depth = top[1];
      top[0].forEach(function (token) {
        if (!token || typeof token !== 'object') return;
        if (Array.isArray(token)) { push(token, depth); return; }
        if (depth > deepest) deepest = depth;
        push(token.tokens, depth + 1);
        push(token.items, depth + 1);
        push(token.header, depth + 1);
        push(token.rows, depth + 1);
      });
    }
    return deepest;
  }

  function tooDeep() {
    return new Error('Markdown nested deeper than ' + MAX_DEPTH + ' levels');
  }

  // marked's lexer with its rules made sticky. JavaScriptCore runs the rules
  // its regex JIT cannot compile (counted groups such as the rule line's
  // `(?:-[ \t]*){3,}`, which most block rules embed) in its interpreter,
  // and there a `^` rule that fails is tried again at every later position
  // of the text: each failed rule costs the rest of the answer, a render the
  // square of its length. Sticky, it is tried at the start only; since `^`
  // matches only there, it matches the same.
  var builtinExec = RegExp.prototype.exec;
  var stickyCache = null;
  var UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
  // Lines it never continues past: blank, or opening a list item, a quote,
  // an ATX heading or a fence.
  var STOP = /^(?:[ \t]*$| {0,3}(?:[*+-] |\d{1,9}[.)] |>|#{1,6}(?:[ \t]|$)|`{3,}[^`]*$|~{3,}))/;

  function lex(text) {
    var options = Object.assign({}, marked.defaults);
    // A tokenizer of its own, so nothing set on it reaches marked's.
    options.tokenizer = Object.create(options.tokenizer || marked.Tokenizer.prototype);
    var lheading = options.tokenizer.lheading;
    options.tokenizer.lheading = function (src) {
      return mayUnderline(src) ? lheading.call(this, src) : undefined;
    };
    var lexer = new marked.Lexer(options);
    var rules = lexer.tokenizer.rules;
    if (!stickyCache || stickyCache.block !== rules.block || stickyCache.inline !== rules.inline) {
      stickyCache = {
        block: rules.block,
        inline: rules.inline,
        rules: { other: stickyRules(rules.other), block: stickyRules(rules.block), inline: stickyRules(rules.inline) }
      };
    }
    lexer.tokenizer.rules = stickyCache.rules;
    return lexer.lex(text);
  }

  // The rule for setext headings, interpreted and tried on every paragraph,
  // stays the dearest: it is tried only where a line that could underline
  // one comes before the first line it cannot continue past.
  function mayUnderline(src) {
    for (var start = src.indexOf('\n') + 1; start > 0; start = end + 1) {
      var end = src.indexOf('\n', start);
      var line = src.slice(start, end < 0 ? src.length : end);
      if (UNDERLINE.test(line)) return true;
      if (end < 0 || STOP.test(line)) return false;
    }
    return false;
  }

  // Rules that make rules (for a list item's indent) are wrapped to make
  // sticky ones, each made once.
  function stickyRules(rules) {
    var out = {};
    Object.keys(rules).forEach(function (name) {
      var rule = rules[name];
      if (rule instanceof RegExp) {
        out[name] = sticky(rule);
      } else if (typeof rule === 'function') {
        var made = new WeakMap();
        out[name] = function () {
          var re = rule.apply(this, arguments);
          if (!(re instanceof RegExp)) return re;
          if (!made.has(re)) made.set(re, sticky(re));
          return made.get(re);
        };
      } else {
        out[name] = rule;
      }
    });
    return out;
  }

  // Only a rule whose every alternative starts with `^`, neither global nor
  // multiline, is changed. Its lastIndex is set to 0 before each search, as
  // marked's calls expect of a rule that ignores it.
  function sticky(re) {
    if (re.global || re.multiline || re.sticky || !anchored(re.source)) return re;
    var stuck = new RegExp(re.source, re.flags + 'y');
    stuck.exec = function (text) {
      this.lastIndex = 0;
      return builtinExec.call(this, text);
    };
    return stuck;
  }

  function anchored(source) {
    var depth = 0;
    var inClass = false;
    var atAlternative = true;
    for (var i = 0; i < source.length; i++) {
      var c = source[i];
      if (atAlternative) {
        if (c !== '^') return false;
        atAlternative = false;
      } else if (c === '\\') {
        i++;
      } else if (inClass) {
        if (c === ']') inClass = false;
      } else if (c === '[') {
        inClass = true;
      } else if (c === '(') {
        depth++;
      } else if (c === ')') {
        depth--;
      } else if (c === '|' && depth === 0) {
        atAlternative = true;
      }
    }
    return !atAlternative;
  }

  // Throws for an answer nested too deep (marked itself may run out of
  // stack first).
  function toHtml(value) {
    var text = String(value === null || value === undefined ? '' : value);
    if (markerDepth(text) > MAX_DEPTH) throw tooDeep();
    var tokens = lex(text);
    if (tokenDepth(tokens) > MAX_DEPTH) throw tooDeep();
    return marked.parser(tokens);
  }

  // ---- pieces ----------------------------------------------------------
  //
  // An answer's HTML in pieces, so that the page sanitises and puts in only
  // what changed since the bubble's last render: one piece a block, and a
  // table's rows, a list's items and a long paragraph's runs of text each a
  // piece of their own, as { open, items, close, wrap } (`wrap` the
  // elements its items are parsed in). Joined in order they are marked's HTML exactly. Each piece parses
  // alone as it does in the whole, since marked's own markup is balanced:
  // raw HTML that leaves something open (an element, a comment) runs on
  // into the next pieces until it is closed, to the end if it never is.

  var VOID = toSet('area base basefont bgsound br col embed frame hr image img input keygen link meta param source track wbr');
  // Elements whose text is no markup up to their own end tag.
  var RAW_TEXT = toSet('iframe noembed noframes script style textarea title xmp');
  var FOREIGN = toSet('svg math');
  // In SVG or MathML, tags after which the parser reads HTML again (where
  // HTML goes inside, and the tags that break out): not followed, lost.
  var LEAVES_FOREIGN = toSet('foreignobject desc title mi mo mn ms mtext annotation-xml ' +
    'b big blockquote body br center code dd div dl dt em embed h1 h2 h3 h4 h5 h6 head hr i img li listing menu meta ' +
    'nobr ol p pre ruby s small span strong strike sub sup table tt u ul var font');
  // Start tags that close a table's cell or caption they stand in.
  var ENDS_CELL = toSet('caption col colgroup tbody td tfoot th thead tr');

  function toSet(words) {
    var set = Object.create(null);
    words.split(' ').forEach(function (w) { set[w] = true; });
    return set;
  }

  function isSpace(c) {
    return c === 9 || c === 10 || c === 12 || c === 13 || c === 32;
  }

  function isAlpha(c) {
    return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
  }

  // Follows the tags of HTML fed to it piece by piece, as the HTML
  // tokenizer reads them: `clean` while nothing is open that a later piece
  // could close or go on with. `lost` once the tags stop nesting (an end
  // tag that closes more than its own element, a `<plaintext>`, a
  // `<frameset>`, text past the end of a tag): nothing after it is clean.
  // `context`: the elements open around what it is fed (an item's list, a
  // cell and its table), which nothing fed may close. `whole` once it met
  // what the parser reads by all that came before (a `<frameset>`, obeyed
  // only while the document has no content yet).
  function HtmlScan(context) {
    this.open = context ? context.slice() : [];
    this.floor = this.open.length;
    this.lost = false;
    this.whole = false;
    this.foreign = 0;
  }

  HtmlScan.prototype.clean = function () {
    return !this.lost && this.open.length === this.floor;
  };

  HtmlScan.prototype.feed = function (html) {
    var n = html.length;
    var i = 0;
    while (!this.lost && i < n) {
      var lt = html.indexOf('<', i);
      if (lt < 0) break;
      i = this._markup(html, lt, n);
    }
  };

  // The markup at `lt`; answers where reading goes on.
  HtmlScan.prototype._markup = function (html, lt, n) {
    var c = html.charCodeAt(lt + 1);
    if (isAlpha(c)) return this._tag(html, lt + 1, n, false);
    if (c === 47) {  // </
      var d = html.charCodeAt(lt + 2);
      if (isAlpha(d)) return this._tag(html, lt + 2, n, true);
      if (d === 62) return lt + 3;  // </> is nothing
      if (lt + 2 >= n) return n;
      return this._until(html, '>', lt + 2);
    }
    if (c === 33) {  // <!
      if (html.startsWith('--', lt + 2)) return this._comment(html, lt + 4);
      // In foreign content a CDATA section ends elsewhere than a bogus comment.
      if (this.foreign && html.startsWith('[CDATA[', lt + 2)) return this._until(html, ']]>', lt + 9);
      return this._until(html, '>', lt + 2);
    }
    if (c === 63) return this._until(html, '>', lt + 2);  // <?
    return lt + 1;
  };

  // Past the next `end`; the rest is lost when there is none.
  HtmlScan.prototype._until = function (html, end, from) {
    var at = html.indexOf(end, from);
    if (at < 0) {
      this.lost = true;
      return html.length;
    }
    return at + end.length;
  };

  HtmlScan.prototype._comment = function (html, from) {
    if (html.startsWith('>', from)) return from + 1;
    if (html.startsWith('->', from)) return from + 2;
    var close = html.indexOf('--', from);
    for (; close >= 0; close = html.indexOf('--', close + 1)) {
      if (html.charCodeAt(close + 2) === 62) return close + 3;
      if (html.startsWith('!>', close + 2)) return close + 4;
    }
    this.lost = true;
    return html.length;
  };

  // A start or end tag whose name begins at `i`.
  HtmlScan.prototype._tag = function (html, i, n, closing) {
    var start = i;
    while (i < n && !isSpace(html.charCodeAt(i)) && html.charCodeAt(i) !== 47 && html.charCodeAt(i) !== 62) i++;
    var name = html.slice(start, i).toLowerCase();
    var selfClosing = false;
    // Attributes, as the tokenizer reads them: a `>` in a quoted value
    // does not end the tag.
    for (;;) {
      while (i < n && isSpace(html.charCodeAt(i))) i++;
      if (i >= n) {
        this.lost = true;
        return n;
      }
      var c = html.charCodeAt(i);
      if (c === 62) {
        i++;
        break;
      }
      if (c === 47) {
        i++;
        if (html.charCodeAt(i) === 62) {
          selfClosing = true;
          i++;
          break;
        }
        continue;
      }
      i++;  // the name's first character may be `=`
      while (i < n && !isSpace(html.charCodeAt(i)) && html.charCodeAt(i) !== 47 && html.charCodeAt(i) !== 62 && html.charCodeAt(i) !== 61) i++;
      while (i < n && isSpace(html.charCodeAt(i))) i++;
      if (html.charCodeAt(i) !== 61) continue;
      i++;
      while (i < n && isSpace(html.charCodeAt(i))) i++;
      var q = html.charCodeAt(i);
      if (q === 34 || q === 39) {
        var endQuote = html.indexOf(q === 34 ? '"' : "'", i + 1);
        if (endQuote < 0) {
          this.lost = true;
          return n;
        }
        i = endQuote + 1;
      } else {
        while (i < n && !isSpace(html.charCodeAt(i)) && html.charCodeAt(i) !== 62) i++;
      }
    }
    if (closing) this._close(name);
    else i = this._start(html, name, selfClosing, i);
    return i;
  };

  HtmlScan.prototype._start = function (html, name, selfClosing, i) {
    if (name === 'frameset') this.whole = true;
    if (name === 'plaintext' || name === 'frameset' || name === 'body' || name === 'html' ||
        (this.foreign && LEAVES_FOREIGN[name]) || (ENDS_CELL[name] && this._inCell())) {
      this.lost = true;
      return html.length;
    }
    if (this.foreign || FOREIGN[name]) {
      // A foreign element closes itself with `/>`.
      if (!selfClosing) {
        this.open.push(name);
        if (FOREIGN[name]) this.foreign++;
      }
      return i;
    }
    if (VOID[name]) return i;
    if (RAW_TEXT[name]) {
      var end = new RegExp('</' + name + '[\\t\\n\\f\\r />]', 'ig');
      end.lastIndex = i;
      var found = end.exec(html);
      // Its end tag must come in this same piece; in a script, `<!--` may
      // hide it (a `<script` after it does).
      if (!found || (name === 'script' && html.slice(i, found.index).indexOf('<!--') !== -1)) {
        this.lost = true;
        return html.length;
      }
      return this._tag(html, found.index + 2, html.length, true);
    }
    this.open.push(name);
    return i;
  };

  // Whether a cell or a caption is open, with no table open inside it.
  HtmlScan.prototype._inCell = function () {
    for (var k = this.open.length - 1; k >= 0; k--) {
      var name = this.open[k];
      if (name === 'td' || name === 'th' || name === 'caption') return true;
      if (name === 'table') return false;
    }
    return false;
  };

  HtmlScan.prototype._close = function (name) {
    var open = this.open;
    if (open.length > this.floor && open[open.length - 1] === name) {
      open.pop();
      if (FOREIGN[name] && this.foreign) this.foreign--;
      return;
    }
    if (name === 'body' || name === 'html' || name === 'br' || name === 'p') {
      // The parser acts on these even with nothing of theirs open.
      if (open.length) this.lost = true;
      else if (name === 'body' || name === 'html') this.lost = true;
      return;
    }
    // An end tag of nothing open is ignored; one of something deeper closes
    // what lies above it.
    if (open.indexOf(name) !== -1) this.lost = true;
  };

  function htmlOf(parser, token) {
    return parser.parse([token]);
  }

  // A list's or table's piece, or null when its markup is not of the shape
  // its items can be cut from.
  function containerPiece(parser, token, html) {
    var items;
    var wrap;
    var r = parser.renderer;
    if (token.type === 'list' && token.items.length) {
      items = token.items.map(function (item) { return r.listitem(item); });
      wrap = [token.ordered ? 'ol' : 'ul'];
    } else if (token.type === 'table' && token.rows.length) {
      items = token.rows.map(function (cells) {
        return r.tablerow({ text: cells.map(function (cell) { return r.tablecell(cell); }).join('') });
      });
      wrap = ['table', 'tbody'];
    } else if (token.type === 'paragraph' && html.length > RUN_CHARS && !hasRawHtml(token.tokens)) {
      // A long paragraph in runs of its inline tokens: marked's own inline
      // markup never closes the paragraph around it, raw HTML may.
      items = [];
      var run = [];
      var chars = 0;
      token.tokens.forEach(function (inline) {
        run.push(inline);
        chars += String(inline.raw || '').length;
        if (chars >= RUN_CHARS) {
          items.push(parser.parseInline(run));
          run = [];
          chars = 0;
        }
      });
      if (run.length) items.push(parser.parseInline(run));
      if (items.length < 2) return null;
      wrap = ['p'];
    } else {
      return null;
    }
    var body = items.join('');
    var at = html.lastIndexOf(body);
    if (at < 0) return null;
    var open = html.slice(0, at);
    var close = html.slice(at + body.length);
    var shape = wrap[0] === 'table' ? /^<table>\n[\s\S]*<tbody>$/.test(open) && close === '</tbody></table>\n'
      : wrap[0] === 'p' ? open === '<p>' && close === '</p>\n'
        : new RegExp('^<' + wrap[0] + '( start="\\d+")?>\\n$').test(open) && close === '</' + wrap[0] + '>\n';
    if (!shape) return null;
    // An item whose raw HTML leaves something open, or closes its list,
    // draws only in its list; so does a row with a cell whose raw HTML ends
    // the cell, since what follows it in the row is put before the table.
    var fits = wrap[0] === 'table'
      ? token.rows.every(function (cells) {
        return cells.every(function (cell) { return scanned(['table', 'tbody', 'tr', 'td'], parser.parseInline(cell.tokens)); });
      })
      : items.every(function (item) { return scanned(wrap, item); });
    return fits ? { open: open, items: items, close: close, wrap: wrap } : null;
  }

  function scanned(context, html) {
    var scan = new HtmlScan(context);
    scan.feed(html);
    return scan.clean();
  }

  // How much of a paragraph's source one run of it takes, about.
  var RUN_CHARS = 1024;

  function hasRawHtml(tokens) {
    return (tokens || []).some(function (t) { return t.type === 'html' || hasRawHtml(t.tokens); });
  }

  function pieceHtml(piece) {
    return piece.items ? piece.open + piece.items.join('') + piece.close : piece.html;
  }

  // Throws, as toHtml does, for an answer nested too deep.
  function toPieces(value) {
    var text = String(value === null || value === undefined ? '' : value);
    if (markerDepth(text) > MAX_DEPTH) throw tooDeep();
    var tokens = lex(text);
    if (tokenDepth(tokens) > MAX_DEPTH) throw tooDeep();
    var parser = new marked.Parser(marked.defaults);
    var pieces = [];
    var scan = new HtmlScan();
    // The piece that raw HTML left open, which the next ones join.
    var joining = null;
    tokens.forEach(function (token) {
      var html = htmlOf(parser, token);
      if (html === '' && !joining) return;
      scan.feed(html);
      if (joining) {
        joining.html += html;
      } else if (scan.clean()) {
        pieces.push(containerPiece(parser, token, html) || { html: html });
      } else {
        joining = { html: html };
        pieces.push(joining);
      }
      if (scan.whole && pieces.length > 1) {
        // What the parser makes of it depends on all before it: one piece,
        // from the start.
        joining = { html: pieces.map(pieceHtml).join('') };
        pieces = [joining];
      }
      if (joining && scan.clean()) joining = null;
    });
    return pieces;
  }

  var inWorker = typeof scope.importScripts === 'function' && typeof scope.document === 'undefined';
  if (inWorker) {
    scope.importScripts('lib/marked.umd.js');
    scope.postMessage({ ready: true });
    scope.onmessage = function (event) {
      var job = event.data || {};
      try {
        scope.postMessage({ id: job.id, pieces: toPieces(job.text) });
      } catch (e) {
        scope.postMessage({ id: job.id, error: String((e && e.message) || e) });
      }
    };
    return;
  }

  // The page's side of the worker (this same file, from the app's own
  // origin): renders run one at a time, each when the worker is free the
  // one its `wanted()` ranks highest (the earliest of equals). A render
  // ranked 0 or less is no longer needed: it fails with `dropped` set, and
  // so does the running one when a needed render waits (ending the worker is
  // the only way to stop it; a fresh one takes the next). One that a waiting
  // render outranks by a class (the whole part of a rank) goes back to wait,
  // its worker ended the same way. While
  // a lead is set (`lead(rank)`, the answer of the running turn), nothing
  // ranked below it starts, so that its next render never waits. A render
  // that has been with the worker for longer than its deadline (counted
  // once the worker has loaded marked) ends the worker the same way and
  // fails with `timedOut` set; a worker that cannot start or breaks fails
  // the render it had.
  var here = scope.document && scope.document.currentScript ? scope.document.currentScript.src : '';

  function Renderer(url) {
    this._url = url || here;
    this._worker = null;
    this._ready = false;
    this._queue = [];
    this._running = null;
    this._lead = null;
    this._ids = 0;
    this._soon = false;
  }

  function always() {
    return 1;
  }

  // Answers a promise of the pieces. The render is chosen in a later
  // microtask, so that what asks for it may first put its bubble in place.
  Renderer.prototype.render = function (text, deadlineMs, wanted) {
    var self = this;
    return new Promise(function (resolve, reject) {
      self._queue.push({ text: text, deadlineMs: deadlineMs, wanted: wanted || always, resolve: resolve, reject: reject });
      self.wake();
    });
  };

  // `rank()` is the lead's rank while it holds the worker, 0 once it no
  // longer does.
  Renderer.prototype.lead = function (rank) {
    this._lead = rank;
  };

  // Whether a lead holds the worker.
  Renderer.prototype.leading = function () {
    return !!this._lead && this._lead() > 0;
  };

  // Looks again, in a later microtask, at what the worker should take.
  Renderer.prototype.wake = function () {
    var self = this;
    if (this._soon) return;
    this._soon = true;
    Promise.resolve().then(function () {
      self._soon = false;
      self._next();
    });
  };

  function dropped() {
    var gone = new Error('The answer is no longer shown');
    gone.dropped = true;
    return gone;
  }

  Renderer.prototype._next = function () {
    var waiting = [];
    this._queue.forEach(function (job) {
      job.rank = job.wanted();
      if (job.rank > 0) waiting.push(job);
      else job.reject(dropped());
    });
    this._queue = waiting;
    var held = this._lead ? this._lead() : 0;
    if (!(held > 0)) this._lead = null;
    var best = waiting.reduce(function (top, other) { return !top || other.rank > top.rank ? other : top; }, null);
    if (this._running) {
      var running = this._running.wanted();
      if (best && !(running > 0)) this._fail(this._running, dropped());
      else if (best && Math.floor(best.rank) > Math.floor(running)) this._requeue(this._running);
      return;
    }
    if (!best || best.rank < held) return;
    this._queue.splice(this._queue.indexOf(best), 1);
    best.id = ++this._ids;
    this._running = best;
    try {
      if (!this._worker) this._start();
      this._worker.postMessage({ id: best.id, text: best.text });
    } catch (e) {
      this._fail(best, e);
      return;
    }
    if (this._ready) this._arm(best);
  };

  Renderer.prototype._arm = function (job) {
    var self = this;
    job.timer = setTimeout(function () {
      var late = new Error('Rendering the answer took longer than ' + job.deadlineMs + ' ms');
      late.timedOut = true;
      self._fail(job, late);
    }, job.deadlineMs);
  };

  Renderer.prototype._start = function () {
    var self = this;
    var worker = new Worker(this._url);
    worker.onmessage = function (event) {
      var job = self._running;
      var data = event.data || {};
      if (self._worker !== worker) return;
      if (data.ready) {
        self._ready = true;
        if (job) self._arm(job);
        return;
      }
      if (!job || data.id !== job.id) return;
      self._settle(job);
      if (Array.isArray(data.pieces)) job.resolve(data.pieces);
      else job.reject(new Error(String(data.error)));
      // After what the answer does with it: its next render may be asked
      // for at once.
      self.wake();
    };
    worker.onerror = function (event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      if (self._worker !== worker) return;
      var job = self._running;
      var failure = new Error('The Markdown worker failed: ' + String((event && event.message) || 'no worker'));
      if (job) self._fail(job, failure);
      else self._stop();
    };
    this._worker = worker;
  };

  Renderer.prototype._settle = function (job) {
    clearTimeout(job.timer);
    this._running = null;
  };

  Renderer.prototype._stop = function () {
    if (this._worker) this._worker.terminate();
    this._worker = null;
    this._ready = false;
  };

  // The worker may still be busy with the job: it goes, and the job fails.
  Renderer.prototype._fail = function (job, error) {
    if (this._running !== job) return;
    this._settle(job);
    this._stop();
    job.reject(error);
    this._next();
  };

  // The job goes back to wait, first of its rank; its worker goes.
  Renderer.prototype._requeue = function (job) {
    this._settle(job);
    this._stop();
    this._queue.unshift(job);
    this._next();
  };

  // Every render goes, the running one with its worker: nothing one
  // sign-in asked to be drawn stays with the worker past its end.
  Renderer.prototype.dropAll = function () {
    var queue = this._queue;
    this._queue = [];
    this._lead = null;
    queue.forEach(function (job) { job.reject(dropped()); });
    if (this._running) this._fail(this._running, dropped());
  };

  Renderer.available = typeof scope.Worker === 'function';

  scope.VelkMarkdown = {
    MAX_DEPTH: MAX_DEPTH, markerDepth: markerDepth, tokenDepth: tokenDepth, lex: lex, toHtml: toHtml,
    toPieces: toPieces, pieceHtml: pieceHtml, HtmlScan: HtmlScan, Renderer: Renderer
  };
})(self);
