// The body of an async function run in the bridge's world of the top-level document, out of the
// page script's reach, with the argument `target`: whether a frame element, here or in a frame of
// the same origin, holds `target` as its address.
function strip(address) { var cut = address.indexOf('#'); return cut < 0 ? address : address.slice(0, cut); }
var wanted = strip(target);
function holds(doc) {
  var frames = doc.querySelectorAll('iframe, frame, object, embed');
  for (var i = 0; i < frames.length; i++) {
    var frame = frames[i];
    if (strip(String(frame.src || frame.data || '')) === wanted) return true;
    var inner = null;
    try { inner = frame.contentDocument; } catch (_) {}
    if (inner && holds(inner)) return true;
  }
  return false;
}
return holds(document);
