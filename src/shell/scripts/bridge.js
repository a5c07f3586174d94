// Desktop bridge, run at the start of every top-level document of the main window: publishes the
// read-only desktop information object, adds the shell keys and sends links to other sites to the
// system browser.
(function () {
  if (window.__KELVARA_DESKTOP__) return;

  Object.defineProperty(window, '__KELVARA_DESKTOP__', {
    value: Object.freeze(__DESKTOP_INFO__),
    configurable: false,
  });

  function invoke(cmd, args) {
    var ipc = window.__KELVARA_IPC__;
    if (ipc && typeof ipc.invoke === 'function') return ipc.invoke(cmd, args || {});
    return Promise.reject(new Error('IPC tidak tersedia'));
  }

  window.addEventListener('keydown', function (event) {
    var modifier = event.ctrlKey || event.metaKey;
    if (event.key === 'F11') {
      event.preventDefault();
      invoke('toggle_fullscreen').catch(function () {});
    } else if (event.key === 'F5' || (modifier && !event.shiftKey && (event.key === 'r' || event.key === 'R'))) {
      event.preventDefault();
      window.location.reload();
    }
  }, true);

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    var link = target.closest('a[href]');
    if (!link || event.defaultPrevented) return;
    var resolved;
    try {
      resolved = new URL(link.getAttribute('href'), window.location.href);
    } catch (_) {
      return;
    }
    if ((resolved.protocol === 'http:' || resolved.protocol === 'https:') &&
        resolved.origin !== window.location.origin) {
      event.preventDefault();
      var address = resolved.href;
      invoke('open_external', { url: address }).catch(function () {
        window.location.href = address;
      });
    }
  }, true);
})();
