// The script that the shell injects at document start into every page of the window: the
// command bridge (window.__MORLA__.invoke, see shell.h), the receiver of images pasted with
// Ctrl+V (paste.h) and the interception of links that would open a new window.
#pragma once

namespace morla::platform {

// Runs once per document: an existing window.__MORLA__ ends it early. `invoke` posts the arguments
// as JSON; above PIECE UTF-16 units it posts slices at once and names them in a final request only
// after all are acknowledged, so 5,000,000 characters as the first upload give three pieces and
// "?parts=1:3". A slice never ends between surrogate halves, since encoding each half alone as
// UTF-8 would corrupt the character. A "stashed" reply carries only an id, so its script calls
// must have run before the answer arrives. Refusals reject with plain text, and an empty reply
// resolves to null. Intercepted links also go through `invoke`, ignoring failures.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__MORLA__) return;
  var endpoint = 'ipc://localhost/';
  // Large replies arrive through a script call before their request is answered; the answer
  // then names the stash entry.
  var stash = new Map();
  Object.defineProperty(window, '__MORLA_STASH__', {
    value: function (id, piece) {
      var pieces = stash.get(id);
      if (pieces === undefined) stash.set(id, [piece]); else pieces.push(piece);
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Argument texts longer than this travel in pieces.
  var PIECE = 2 * 1024 * 1024;
  var nextUpload = 1;
  // A piece that the application refused (too large an upload): its text is the call's error.
  function Refusal(text) { this.text = text; }

  function post(url, body) {
    return fetch(url, {
      method: 'POST',
      body: body,
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    });
  }

  function invoke(name, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    var target = endpoint + encodeURIComponent(String(name));
    var sent;
    if (body.length <= PIECE) {
      sent = post(target, body);
    } else {
      // A large argument text goes in pieces, so that no single message holds up the window.
      var upload = String(nextUpload++);
      var pieces = [];
      for (var start = 0; start < body.length;) {
        var end = Math.min(body.length, start + PIECE);
        var last = body.charCodeAt(end - 1);
        if (end < body.length && last >= 0xD800 && last <= 0xDBFF) end -= 1;  // keep pairs whole
        pieces.push(post(endpoint + '.part/' + upload + '/' + pieces.length, body.slice(start, end))
          .then(function (response) {
            if (!response.ok) return response.text().then(function (text) { throw new Refusal(text); });
          }));
        start = end;
      }
      var count = pieces.length;
      sent = Promise.all(pieces).then(function () {
        return post(target + '?parts=' + upload + ':' + count, '');
      });
    }
    return sent.then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) throw text;
        if (response.headers.get('Morla-Reply') === 'stashed') {
          var id = Number(text);
          var pieces = stash.get(id);
          stash.delete(id);
          if (pieces === undefined) throw 'The reply to ' + String(name) + ' was lost';
          text = pieces.join('');
        }
        return text.length === 0 ? null : JSON.parse(text);
      });
    }, function (error) {
      if (error instanceof Refusal) throw error.text;
      throw 'The application did not answer ' + String(name) + ': ' + String(error);
    });
  }

  Object.defineProperty(window, '__MORLA__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // An image that the shell read from the clipboard on Ctrl+V arrives as base64 pieces, each
  // decoded at once, and reaches the page as an ordinary paste event whose clipboard data holds
  // the file, dispatched at the focused element.
  var pastes = new Map();
  Object.defineProperty(window, '__MORLA_PASTE__', {
    value: Object.freeze({
      piece: function (id, text) {
        var binary = atob(text);
        var bytes = new Uint8Array(binary.length);
        for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        var parts = pastes.get(id);
        if (parts === undefined) pastes.set(id, [bytes]); else parts.push(bytes);
      },
      done: function (id, name, type) {
        var parts = pastes.get(id);
        pastes.delete(id);
        if (parts === undefined) return;
        var data = new DataTransfer();
        data.items.add(new File(parts, name, { type: type }));
        var target = document.activeElement || document.body || document;
        target.dispatchEvent(new ClipboardEvent('paste', {
          clipboardData: data, bubbles: true, cancelable: true, composed: true,
        }));
      },
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Links meant for a new window go to the desktop's default handler; the page stays put.
  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    while (node && !(node.nodeType === 1 && node.tagName === 'A' && node.href)) {
      node = node.parentNode;
    }
    if (!node) return;
    var newWindow = node.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    var url;
    try {
      url = new URL(node.href, window.location.href);
    } catch (error) {
      return;
    }
    if (external.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

}  // namespace morla::platform
