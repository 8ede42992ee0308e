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

  // The deepest nesting of containers (quotes, list items) at one line: the
  // quotes and list items it goes on in (by its quote marks and its indent)
  // and the run of markers (quote marks, list bullets and numbers) opening
  // it. A cheap bound read before lexing, since the lexer walks the whole
  // nesting of a line, again at every level, before the depth is known.
  // It never counts more than marked nests: lines in code, HTML and rules
  // count nothing, a line that may go on a paragraph counts only markers
  // that break one, a line that does not go on in a container is taken to
  // have left it (one that goes on a paragraph lazily is counted short, as
  // is one with a tab after a quote mark), and once the text has something
  // whose end it cannot tell (a fence in a container, code that may have
  // left its list, raw HTML that runs past blank lines) it counts no
  // further, leaving the rest to the depth of the lexer's tokens.
  function markerDepth(text) {
    var deepest = 0;
    var fence = null;  // the open fence: { mark, length, indent }
    var html = false;  // in HTML that ends at a blank line
    var htmlIndent = 0;  // the column where the container it is in starts
    var after = false;  // the line before had text a paragraph may go on with
    // The open containers, outermost first: { quote: true }, or a list item
    // as { col }, the column where its text starts, counted from where the
    // text of the container around it does.
    var open = [];
    var lazy = false;  // a quote left may go on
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
      var on = null;
      if (blank) {
        // A quote ends at a blank line, with what is in it.
        for (var q = 0; q < open.length; q++) {
          if (open[q].quote) {
            open.length = q;
            break;
          }
        }
      } else if (!fence) {
        on = goesOn(open, text, i, column, end);
        // A quote the line does not go on in may go on lazily: until a
        // blank line ends it, a quote mark may be its.
        for (var d = on.count; d < open.length && !lazy; d++) lazy = open[d].quote === true;
        open.length = on.count;
      }
      if (fence) {
        // Only a line as indented as the opening one may close it; one less
        // indented may have ended the list it was in.
        if (!blank && (column < fence.indent || (tab && fence.indent > 0))) return deepest;
        if (!blank && column === fence.indent && !tab && closesFence(text, i, end, fence)) fence = null;
      } else if (blank) {
        html = false;
        lazy = false;
      } else if (opens) {
        if (html || tab) return deepest;
        fence = opens;
        fence.indent = column;
      } else if (html) {
        // Its text is not read; a line less indented may have ended the
        // item it was in, or go on in it lazily, and (if what seemed HTML
        // was code) a fence or HTML that runs past blank lines may start here.
        if (column < htmlIndent || lineMarkers(text, i, end, true, column, 0).lost) return deepest;
      } else if (text.charCodeAt(i) === 60) {  // <
        if (!endsAtBlank(text, i + 1, end)) return deepest;
        html = true;
        htmlIndent = on.inner;
      } else if (on.unsure || (lazy && text.charCodeAt(on.at) === 62)) {
        // Past a tab it cannot tell the indent, nor in a quote that may go
        // on lazily which quote: HTML or a fence there may run on.
        if (lineMarkers(text, on.at, end, true, 0, 0, true).lost) return deepest;
      } else if (on.column - on.inner >= 4 || on.at === end) {
        // (code, or text going on)
      } else {
        var line = lineMarkers(text, on.at, end, !after, on.column, on.inner);
        if (open.length + line.depth > deepest) deepest = open.length + line.depth;
        // (Past the limit the rest need not be read.)
        if (line.lost || deepest > MAX_DEPTH) return deepest;
        open.push.apply(open, line.open);
        if (line.html) {
          html = true;
          htmlIndent = line.inner;
        }
      }
      after = !blank;
      start = next;
    }
    return deepest;
  }

  // How many of the `open` containers the line whose first non-blank is at
  // `i` (at `column`) goes on in. Answers { count, at, column, inner }: the
  // first non-blank past them and its column, and the column where the text
  // of the innermost starts; `unsure` past a tab after a quote mark (the
  // lexer counts its width from there).
  function goesOn(open, text, i, column, end) {
    var inner = 0;
    for (var k = 0; k < open.length; k++) {
      if (i === end) {
        // Blank in a quote: items go on in it, a quote in it ends.
        while (k < open.length && !open[k].quote) k++;
        break;
      }
      if (!open[k].quote) {
        if (column - inner < open[k].col) break;
        inner += open[k].col;
        continue;
      }
      if (column - inner >= 4 || text.charCodeAt(i) !== 62) break;
      i++;
      column++;
      if (text.charCodeAt(i) === 32) {
        i++;
        column++;
      }
      inner = column;
      for (; i < end && isBlank(text.charCodeAt(i)); i++) {
        if (text.charCodeAt(i) === 9) {
          while (i < end && isBlank(text.charCodeAt(i))) i++;
          return { count: k + 1, at: i, column: column, inner: inner, unsure: true };
        }
        column++;
      }
    }
    return { count: k, at: i, column: column, inner: inner };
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

  // The markers opening one line, from `i` (at `column`) to its end `end`,
  // in a container whose text starts at column `inner`; `fresh` when no
  // paragraph may be open before it. Answers { depth, open, inner }: `open`
  // the containers it opens, as markerDepth keeps them (up to an empty item
  // or a tab), and `inner` where the text of the last starts; with `html`
  // when HTML follows them and `lost` when a fence does. `blind`: count
  // nothing, only look for a fence or HTML (`lost` for any).
  function lineMarkers(text, i, end, fresh, column, inner, blind) {
    var depth = 0;
    var rule = null;
    var row = null;
    var open = [];
    var kept = true;
    var done = function (more) {
      var out = { depth: depth, open: open, inner: inner };
      if (more) out[more] = true;
      return out;
    };
    for (var from = i; i < end;) {
      var c = text.charCodeAt(i);
      var width = 1;
      if (c === 45 || c === 42 || c === 43) {  // - * +
        if (!isGap(text, i + 1)) break;
        if (rule === null) rule = ruleFrom(text, i, end);
        if (i >= rule.start && i <= rule.last) break;
        // (Nor the line under a table's header.)
        if (c === 45) {
          if (row === null) row = delimiterFrom(text, i, end);
          if (i >= row.start && i <= row.pipe) break;
        }
      } else if (c >= 48 && c <= 57) {
        var j = i;
        while (j < end && j - i < 10 && text.charCodeAt(j) >= 48 && text.charCodeAt(j) <= 57) j++;
        var mark = text.charCodeAt(j);
        if (j - i > 9 || (mark !== 46 && mark !== 41) || !isGap(text, j + 1)) break;
        // A paragraph is broken only by a list that starts at 1. (If what
        // came before was no paragraph, a fence or HTML in the item may run
        // on.)
        if (!fresh && (j - i !== 1 || c !== 49)) blind = true;
        width = j + 1 - i;
      } else if (c !== 62) {  // >
        if (fenceAt(text, i, end)) return done('lost');
        if (c === 60) return done(endsAtBlank(text, i + 1, end) && !blind ? 'html' : 'lost');
        break;
      }
      var k = i + width;
      var spaces = 0;
      while (k < end && text.charCodeAt(k) === 32) { k++; spaces++; }
      var tab = k < end && text.charCodeAt(k) === 9;
      var at = column + (i - from);
      if (c !== 62) {
        var empty = k;
        while (empty < end && isBlank(text.charCodeAt(empty))) empty++;
        empty = empty === end;
        // An empty item breaks no paragraph (nor, before a setext
        // underline, one after a tab); the item's own text starts afresh.
        if (!fresh && (empty || tab)) blind = true;
        fresh = true;
        // Its text starts past the blanks, or one past the marker when
        // more than four make it code.
        kept = kept && !blind && !empty && !tab;
        if (kept) {
          var text0 = at + width + (spaces > 4 ? 1 : spaces);
          open.push({ col: text0 - inner });
          inner = text0;
        }
      } else {
        kept = kept && !blind && !tab;
        if (kept) {
          open.push({ quote: true });
          inner = at + 1 + (spaces ? 1 : 0);
        }
      }
      // Past four blanks (the first after a marker is its own) the rest is
      // code. Past a tab, or a marker that may go on a paragraph, it counts
      // no more (it cannot tell the indent, or whether that is an item), but
      // a fence or HTML there may run on.
      if (!blind) depth++;
      if (spaces > 4 && !blind) break;
      if (tab) {
        blind = true;
        while (k < end && isBlank(text.charCodeAt(k))) k++;
      }
      i = k;
    }
    return done(null);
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

  // Where the line from `i` to `end` may be read as the line under a
  // table's header (of - : | and blanks, with a |): from `start` on, up to
  // its last | at `pipe`.
  function delimiterFrom(text, i, end) {
    var pipe = -1;
    var k = end - 1;
    for (; k >= i; k--) {
      var c = text.charCodeAt(k);
      if (c === 124 && pipe < 0) pipe = k;
      else if (c !== 45 && c !== 58 && c !== 124 && !isBlank(c)) break;
    }
    return { start: k + 1, pipe: pipe };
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
  // The parser's own sorts of elements. An end tag that finds none of its
  // own stops at a special one; only formatting elements are opened again
  // after something closed them, at the next text.
  var SPECIAL = toSet('address applet area article aside base basefont bgsound blockquote body br button caption ' +
    'center col colgroup dd details dir div dl dt embed fieldset figcaption figure footer form frame frameset ' +
    'h1 h2 h3 h4 h5 h6 head header hgroup hr html iframe img input keygen li link listing main marquee menu meta ' +
    'nav noembed noframes noscript object ol p param plaintext pre script search section select source style ' +
    'summary table tbody td template textarea tfoot th thead title tr track ul wbr xmp');
  var FORMATTING = toSet('a b big code em font i nobr s small strike strong tt u');
  var HEADING = toSet('h1 h2 h3 h4 h5 h6');
  // Start tags that first close an open paragraph (in quirks mode, which
  // the sanitiser's documents are in, a table does not).
  var CLOSES_P = toSet('address article aside blockquote center details dialog dir div dl fieldset figcaption ' +
    'figure footer header hgroup main menu nav ol p search section summary ul pre listing hr xmp ' +
    'h1 h2 h3 h4 h5 h6 li dd dt');
  // End tags that close their element, and all above it, when it is in scope.
  var BLOCK_END = toSet('address article aside blockquote button center details dialog dir div dl fieldset ' +
    'figcaption figure footer header hgroup listing main menu nav ol pre search section summary ul');
  // Start tags after which formatting elements closed before are not
  // opened again (those that do are the inline and unknown ones).
  var NO_REOPEN = toSet('address article aside blockquote center details dialog dir div dl fieldset figcaption ' +
    'figure footer header hgroup main menu nav ol p search section summary ul pre listing hr h1 h2 h3 h4 h5 h6 ' +
    'li dd dt table param source track base basefont bgsound link meta noframes script style template title ' +
    'textarea iframe noembed caption col colgroup frame head tbody td tfoot th thead tr rb rp rt rtc');
  var IMPLIED_END = toSet('dd dt li optgroup option p rb rp rt rtc');
  var TABLE_ISH = toSet('table tbody tfoot thead tr');
  // Elements that open a scope: an end tag or a start tag that closes an
  // element looks no further down than these.
  var SCOPE = toSet('applet caption html table td th marquee object template');
  var BUTTON_SCOPE = toSet('applet caption html table td th marquee object template button');
  var LIST_SCOPE = toSet('applet caption html table td th marquee object template ol ul');
  var TABLE_SCOPE = toSet('html table template');
  var MARKS = toSet('applet caption marquee object td th');
  // Past this depth the parsers stop nesting alike.
  var MAX_OPEN = 256;
  var MARKER = { name: '' };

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

  // Follows HTML fed to it piece by piece as the HTML parser reads it, as
  // far as a cut between pieces depends on it: its stack of open elements
  // and its list of formatting elements to open again. `clean` while both
  // are as they started, so that what comes next parses alone as it does
  // after all that came before. `lost` once it cannot tell (an element
  // that the parser moves, a `<plaintext>`, a `<frameset>`, text past the
  // end of a tag): nothing after it is clean. `context`: the elements open
  // around what it is fed (an item's list, a cell and its table), which
  // nothing fed may close. `whole` once it met what the parser reads by all
  // that came before (a `<frameset>`, obeyed only while the document has no
  // content yet).
  function HtmlScan(context) {
    this.open = (context || []).map(function (name) { return { name: name }; });
    this.floor = this.open.length;
    // Formatting elements opened since, and markers (a cell's, a caption's).
    this.active = [];
    this.lost = false;
    this.whole = false;
    this.foreign = 0;
    // Open selects, where the parser takes options and little else.
    this.selects = 0;
  }

  HtmlScan.prototype.clean = function () {
    return !this.lost && this.open.length === this.floor && this.active.length === 0;
  };

  HtmlScan.prototype.feed = function (html) {
    var n = html.length;
    var i = 0;
    while (!this.lost && i < n) {
      var lt = html.indexOf('<', i);
      if (lt !== i) this._text(html, i, lt < 0 ? n : lt);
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
    this._text(html, lt, lt + 1);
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

  HtmlScan.prototype._current = function () {
    var top = this.open[this.open.length - 1];
    return top ? top.name : 'body';
  };

  // The depth of the nearest open element that `test` accepts, looking no
  // further down than one of `bounds`; -1 when there is none.
  HtmlScan.prototype._inScope = function (test, bounds) {
    for (var k = this.open.length - 1; k >= 0; k--) {
      var name = this.open[k].name;
      if (test(name)) return k;
      if (bounds[name]) return -1;
    }
    return -1;
  };

  HtmlScan.prototype._has = function (name, bounds) {
    return this._inScope(function (n) { return n === name; }, bounds);
  };

  HtmlScan.prototype._selectAt = function () {
    return this._has('select', TABLE_SCOPE);
  };

  // Closes the open elements from the top down to depth `k`, itself too.
  HtmlScan.prototype._popTo = function (k) {
    if (k < this.floor) {
      this.lost = true;
      return;
    }
    while (this.open.length > k) {
      var element = this.open.pop();
      var name = element.name;
      if (FOREIGN[name] && this.foreign) this.foreign--;
      if (element.select) this.selects--;
      if (MARKS[name]) {
        // A cell's (or a caption's) formatting ends with it.
        while (this.active.length && this.active.pop() !== MARKER) { /* to the marker */ }
      }
    }
  };

  HtmlScan.prototype._impliedEnds = function (except) {
    while (!this.lost && this.open.length) {
      var name = this._current();
      if (!IMPLIED_END[name] || name === except) return;
      this._popTo(this.open.length - 1);
    }
  };

  HtmlScan.prototype._closeP = function () {
    var k = this._has('p', BUTTON_SCOPE);
    if (k < 0) return;
    this._impliedEnds('p');
    this._popTo(k);
  };

  HtmlScan.prototype._push = function (name, formatting) {
    var element = { name: name };
    if (name === 'select' && !this.foreign) {
      element.select = true;
      this.selects++;
    }
    this.open.push(element);
    if (formatting) this.active.push(element);
    if (MARKS[name]) this.active.push(MARKER);
    if (this.open.length > MAX_OPEN) this.lost = true;
  };

  // Formatting elements that something closed are opened again.
  HtmlScan.prototype._reopen = function () {
    var active = this.active;
    var k = active.length;
    while (k > 0 && active[k - 1] !== MARKER && this.open.indexOf(active[k - 1]) < 0) k--;
    for (; k < active.length && !this.lost; k++) {
      var element = { name: active[k].name };
      this.open.push(element);
      active[k] = element;
      if (this.open.length > MAX_OPEN) this.lost = true;
    }
  };

  // Whether the table nearest the top is one of the context's: what the
  // parser moves out of it goes outside what is fed.
  HtmlScan.prototype._tableOutside = function () {
    for (var k = this.open.length - 1; k >= 0; k--) {
      if (this.open[k].name === 'table') return k < this.floor;
    }
    return false;
  };

  HtmlScan.prototype._text = function (html, from, to) {
    if (this.foreign || this.lost) return;
    if (this.selects) return;
    if (TABLE_ISH[this._current()]) {
      var blank = true;
      for (var i = from; i < to && blank; i++) blank = isSpace(html.charCodeAt(i));
      if (blank) return;
      // Put before the table.
      if (this._tableOutside()) {
        this.lost = true;
        return;
      }
    }
    this._reopen();
  };

  HtmlScan.prototype._start = function (html, name, selfClosing, i) {
    if (this.foreign) {
      if (LEAVES_FOREIGN[name]) {
        this.lost = true;
        return html.length;
      }
      // A foreign element closes itself with `/>`.
      if (!selfClosing) {
        this._push(name, false);
        if (FOREIGN[name]) this.foreign++;
      }
      return i;
    }
    if (this.selects) return this._selectStart(html, name, selfClosing, i);
    if (FOREIGN[name]) {
      this._reopen();
      if (!selfClosing) {
        this._push(name, false);
        this.foreign++;
      }
      return i;
    }
    var current = this._current();
    if (TABLE_ISH[current] && this._tableStart(name)) return i;
    if (name === 'frameset') this.whole = true;
    if (name === 'plaintext' || name === 'frameset' || name === 'body' || name === 'html' || name === 'form' ||
        name === 'template' || (ENDS_CELL[name] && this._inCell())) {
      this.lost = true;
      return html.length;
    }
    // Put before the table.
    if (TABLE_ISH[current] && name !== 'script' && name !== 'style' && this._tableOutside()) {
      this.lost = true;
      return html.length;
    }
    // Ignored out of a table.
    if (ENDS_CELL[name] || name === 'frame' || name === 'head') return i;
    if (CLOSES_P[name]) {
      if (name === 'li' || name === 'dd' || name === 'dt') this._listItem(name);
      this._closeP();
      if (HEADING[name] && HEADING[this._current()]) this._popTo(this.open.length - 1);
    } else if (name === 'a' || name === 'nobr' || FORMATTING[name]) {
      if (!this._mayFormat(name)) return html.length;
    } else if (name === 'button') {
      var b = this._has('button', SCOPE);
      if (b >= 0) {
        this._impliedEnds();
        this._popTo(b);
      }
    } else if (name === 'option' || name === 'optgroup') {
      if (this._current() === 'option') this._popTo(this.open.length - 1);
    } else if (name === 'rb' || name === 'rtc' || name === 'rp' || name === 'rt') {
      if (this._has('ruby', SCOPE) >= 0) this._impliedEnds(name === 'rp' || name === 'rt' ? 'rtc' : undefined);
    }
    if (this.lost) return html.length;
    if (!NO_REOPEN[name]) this._reopen();
    if (VOID[name]) return i;
    if (RAW_TEXT[name]) return this._rawText(html, name, i);
    this._push(name === 'image' ? 'img' : name, FORMATTING[name]);
    return i;
  };

  // A formatting element's start; false when the parser would move what
  // is open (an `<a>` in an `<a>`, a `<nobr>` in a `<nobr>`) or keep only
  // the last three alike.
  HtmlScan.prototype._mayFormat = function (name) {
    var alike = 0;
    for (var k = this.active.length - 1; k >= 0 && this.active[k] !== MARKER; k--) {
      if (this.active[k].name === name) alike++;
    }
    if ((name === 'a' && alike) || (name === 'nobr' && this._has('nobr', SCOPE) >= 0) || alike >= 3) {
      this.lost = true;
      return false;
    }
    return true;
  };

  // An `<li>` (a `<dd>`, a `<dt>`) closes the open one it goes after.
  HtmlScan.prototype._listItem = function (name) {
    var same = name === 'li' ? { li: true } : { dd: true, dt: true };
    for (var k = this.open.length - 1; k >= 0; k--) {
      var open = this.open[k].name;
      if (same[open]) {
        this._impliedEnds(open);
        this._popTo(k);
        return;
      }
      if (SPECIAL[open] && open !== 'address' && open !== 'div' && open !== 'p') return;
    }
  };

  HtmlScan.prototype._rawText = function (html, name, i) {
    var end = new RegExp('</' + name + '[\\t\\n\\f\\r />]', 'ig');
    end.lastIndex = i;
    var found = end.exec(html);
    // Its end tag must come in this same piece; in a script, `<!--` may
    // hide it (a `<script` after it does).
    if (!found || (name === 'script' && html.slice(i, found.index).indexOf('<!--') !== -1)) {
      this.lost = true;
      return html.length;
    }
    this._push(name, false);
    return this._tag(html, found.index + 2, html.length, true);
  };

  // A start tag where a table, its body or a row is the current element:
  // answers whether it was taken as one of the table's own.
  HtmlScan.prototype._tableStart = function (name) {
    var toTable = this._has('table', TABLE_SCOPE);
    if (name === 'caption' || name === 'colgroup' || name === 'col') {
      this._popTo(toTable + 1);
      if (name === 'caption') this._push(name, false);
      // (A colgroup holds only cols and closes at anything else.)
      else if (name === 'colgroup') this.lost = true;
      return true;
    }
    if (name === 'tbody' || name === 'thead' || name === 'tfoot') {
      this._popTo(toTable + 1);
      this._push(name, false);
      return true;
    }
    if (name === 'tr' || name === 'td' || name === 'th') {
      var body = this._inScope(function (n) { return n === 'tbody' || n === 'thead' || n === 'tfoot'; }, TABLE_SCOPE);
      if (body < 0) {
        this._popTo(toTable + 1);
        this._push('tbody', false);
        body = this.open.length - 1;
      }
      if (name !== 'tr') {
        var row = this._has('tr', TABLE_SCOPE);
        if (row < 0) {
          this._popTo(body + 1);
          this._push('tr', false);
        } else {
          this._popTo(row + 1);
        }
      } else {
        this._popTo(body + 1);
      }
      this._push(name, false);
      return true;
    }
    if (name === 'table') {
      // Ends the table and starts another.
      this._popTo(toTable);
      if (!this.lost) this._push('table', false);
      return true;
    }
    return false;
  };

  // In a `<select>` the parser takes options and little else.
  HtmlScan.prototype._selectStart = function (html, name, selfClosing, i) {
    var current = this._current();
    if (name === 'option') {
      if (current === 'option') this._popTo(this.open.length - 1);
      this._push(name, false);
    } else if (name === 'optgroup' || name === 'hr') {
      if (this._current() === 'option') this._popTo(this.open.length - 1);
      if (this._current() === 'optgroup') this._popTo(this.open.length - 1);
      if (name === 'optgroup') this._push(name, false);
    } else if (name === 'script') {
      return this._rawText(html, name, i);
    } else if (name === 'template') {
      this.lost = true;
      return html.length;
    } else if (name === 'select' || name === 'input' || name === 'keygen' || name === 'textarea' ||
        (((ENDS_CELL[name] && name !== 'col' && name !== 'colgroup') || name === 'table') && this._has('table', TABLE_SCOPE) >= 0)) {
      // It ends the select; all but a select then go on as they would.
      this._popTo(this._selectAt());
      if (name !== 'select' && !this.lost) return this._start(html, name, selfClosing, i);
    }
    return i;
  };

  // Whether a cell or a caption is open, with no table open inside it.
  HtmlScan.prototype._inCell = function () {
    for (var k = this.open.length - 1; k >= 0; k--) {
      var name = this.open[k].name;
      if (name === 'td' || name === 'th' || name === 'caption') return true;
      if (name === 'table') return false;
    }
    return false;
  };

  HtmlScan.prototype._close = function (name) {
    var open = this.open;
    var k;
    if (this.foreign) {
      if (open.length > this.floor && open[open.length - 1].name === name) this._popTo(open.length - 1);
      else this.lost = true;
      return;
    }
    if (name === 'body' || name === 'html' || name === 'form' || name === 'template') {
      this.lost = true;
      return;
    }
    if (this.selects) {
      var current = this._current();
      if (name === 'option' && current === 'option') this._popTo(open.length - 1);
      if (name === 'optgroup') {
        if (current === 'option' && open[open.length - 2].name === 'optgroup') this._popTo(open.length - 1);
        if (this._current() === 'optgroup') this._popTo(open.length - 1);
      }
      if (name === 'select') this._popTo(this._selectAt());
      if ((TABLE_ISH[name] || name === 'td' || name === 'th' || name === 'caption') && this._has(name, TABLE_SCOPE) >= 0) {
        // It ends the select, then what it names.
        this._popTo(this._selectAt());
        if (!this.lost) this._close(name);
      }
      return;
    }
    if (TABLE_ISH[name] || name === 'td' || name === 'th' || name === 'caption') {
      k = this._has(name, TABLE_SCOPE);
      if (k >= 0) this._popTo(k);
      return;
    }
    if (TABLE_ISH[this._current()] && this._tableOutside()) {
      // What the parser moves before the table: an element it makes.
      if (name === 'p' || name === 'br') this.lost = true;
    }
    if (name === 'br') {
      this._reopen();
      return;
    }
    if (name === 'p') {
      // With none open it makes an empty one.
      if (this._has('p', BUTTON_SCOPE) < 0) this._reopen();
      else this._closeP();
      return;
    }
    if (BLOCK_END[name] || name === 'li' || name === 'dd' || name === 'dt' || name === 'applet' ||
        name === 'marquee' || name === 'object') {
      k = this._has(name, name === 'li' ? LIST_SCOPE : SCOPE);
      if (k < 0) return;
      this._impliedEnds(name === 'li' || name === 'dd' || name === 'dt' ? name : undefined);
      this._popTo(k);
      return;
    }
    if (HEADING[name]) {
      k = this._inScope(function (n) { return HEADING[n]; }, SCOPE);
      if (k < 0) return;
      this._impliedEnds();
      this._popTo(k);
      return;
    }
    if (FORMATTING[name] && this._adopt(name)) return;
    // Any other: the nearest open element of its name closes, unless a
    // special one stands above it.
    for (k = open.length - 1; k >= 0; k--) {
      if (open[k].name === name) {
        this._impliedEnds(name);
        this._popTo(k);
        return;
      }
      if (SPECIAL[open[k].name]) return;
    }
  };

  // A formatting element's end tag; false when none of its name is among
  // the formatting elements (it closes like any other). With a special
  // element open above it the parser moves elements: lost.
  HtmlScan.prototype._adopt = function (name) {
    var active = this.active;
    var at = -1;
    for (var a = active.length - 1; a >= 0 && active[a] !== MARKER; a--) {
      if (active[a].name === name) {
        at = a;
        break;
      }
    }
    if (at < 0) return false;
    var open = this.open;
    var k = open.indexOf(active[at]);
    if (k < 0) {
      // Closed already: only not opened again.
      active.splice(at, 1);
      return true;
    }
    var s;
    for (s = open.length - 1; s > k; s--) {
      if (SCOPE[open[s].name]) return true;
    }
    for (s = k + 1; s < open.length; s++) {
      if (SPECIAL[open[s].name]) {
        this.lost = true;
        return true;
      }
    }
    active.splice(at, 1);
    this._popTo(k);
    return true;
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
    // draws only in its list; so does a table with a cell whose raw HTML
    // ends the cell early, since what follows it in the row is put before
    // the table (and a header's may end the table, so that its rows go
    // into another).
    var cellsFit = function (cells, context) {
      return cells.every(function (cell) { return scanned(context, r.tablecell(cell)); });
    };
    var fits = wrap[0] === 'table'
      ? cellsFit(token.header, ['table', 'thead', 'tr']) &&
        token.rows.every(function (cells) { return cellsFit(cells, ['table', 'tbody', 'tr']); })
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
  // its worker ended the same way. While a lead is set (`lead(rank)`, the
  // answer of the running turn) and its `rank()` holds the worker, nothing
  // ranked below it starts, so that its next render never waits; once it
  // answers 0 the lead is gone (the one that set it wakes the renderer when
  // its hold may have ended, and sets it again with its next text). A render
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
