// The script that the shell injects at document start into every page of the window: the
// command bridge (window.__MORLA__.invoke, see shell.h) and the interception of links that would
// open a new window.
#pragma once

namespace morla::platform {

inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__MORLA__) return;
  var endpoint = 'ipc://localhost/';

  function invoke(name, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return fetch(endpoint + encodeURIComponent(String(name)), {
      method: 'POST',
      body: body,
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    }).then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) throw text;
        return text.length === 0 ? null : JSON.parse(text);
      });
    }, function (error) {
      throw 'The application did not answer ' + String(name) + ': ' + String(error);
    });
  }

  Object.defineProperty(window, '__MORLA__', {
    value: Object.freeze({ invoke: invoke }),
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
