// Links with target "_blank" to the web or to mail and phone handlers open in
// the system's handler; the page stays where it is.
(function () {
  'use strict';
  function onClick(event) {
    var el = event.target;
    while (el && !(el.tagName && el.tagName.toUpperCase() === 'A')) el = el.parentElement;
    if (!el) return;
    var href = el.href;
    if (typeof href !== 'string' || href === '') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href) || el.target !== '_blank') return;
    var api = window.__VELK__;
    if (!api) return;
    event.preventDefault();
    api.opener.open(href).catch(function (e) { console.error(e); });
  }
  function install() {
    document.body.addEventListener('click', onClick);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') {
    install();
  } else {
    document.addEventListener('DOMContentLoaded', install);
  }
})();
