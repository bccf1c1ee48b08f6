// The document of the reading pane's HTML frame. Message HTML is untrusted:
// the frame is sandboxed without scripts (see the reading pane), and the
// document itself is cleaned and carries a policy of its own that blocks
// every remote load (images, styles, fonts) until the user asks for them.

const SCROLLBAR_STYLE =
  "::-webkit-scrollbar{width:6px;height:6px}::-webkit-scrollbar-track{background:transparent}" +
  "::-webkit-scrollbar-thumb{background:rgba(0,0,0,.15);border-radius:10px}" +
  "::-webkit-scrollbar-thumb:hover{background:rgba(0,0,0,.3)}" +
  "html{scrollbar-width:thin;scrollbar-color:rgba(0,0,0,.15) transparent}";

export function framePolicy(remote: boolean): string {
  const r = remote ? " https: http:" : "";
  return [
    "default-src 'none'",
    `img-src data: blob:${r}`,
    `style-src 'unsafe-inline'${r}`,
    `font-src data:${r}`,
    `media-src data: blob:${r}`,
    "frame-src 'none'",
    "form-action 'none'",
    "base-uri 'none'",
  ].join("; ");
}

const REMOTE_ATTRIBUTE =
  /<(?:img|image|input|video|audio|source|table|td|th|tr|body|link|object)\b[^>]*?\b(?:src|background|srcset|href|poster|data)\s*=\s*["']?\s*(?:https?:)?\/\//i;
const REMOTE_URL = /url\(\s*["']?\s*(?:https?:)?\/\//i;
const REMOTE_IMPORT = /@import\s+(?:url\()?\s*["']?\s*(?:https?:)?\/\//i;

// Whether the message would load anything from the network.
export function hasRemoteContent(html: string): boolean {
  return REMOTE_ATTRIBUTE.test(html) || REMOTE_URL.test(html) || REMOTE_IMPORT.test(html);
}

const REMOVED = "script,iframe,frame,frameset,object,embed,applet,base,portal,meta[http-equiv],noscript";
const URL_ATTRIBUTES = ["href", "src", "action", "formaction", "xlink:href", "background", "poster", "data"];

// Removes what has no business in a message: scripts and plug-ins, frames,
// base and refresh elements, event-handler attributes and script URLs. The
// document is parsed inert (DOMParser runs nothing and loads nothing).
function cleanDocument(doc: Document): void {
  for (const node of Array.from(doc.querySelectorAll(REMOVED))) node.remove();
  for (const node of Array.from(doc.querySelectorAll("*"))) {
    for (const attr of Array.from(node.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on")) node.removeAttribute(attr.name);
      else if (URL_ATTRIBUTES.includes(name) && /^\s*(javascript|vbscript|data:text\/html)/i.test(attr.value.replace(/[\u0000-\u0020]/g, "")))
        node.removeAttribute(attr.name);
    }
  }
}

function headAddition(remote: boolean): string {
  return (
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(remote)}">` +
    `<meta name="referrer" content="no-referrer">` +
    `<style>${SCROLLBAR_STYLE}</style>`
  );
}

// Text form, used where no DOM parser exists: the addition goes just before
// the first "</head>", else into a new head in front of the body; the policy
// must come first, so it is put right after the doctype or at the very start.
function frameDocumentText(html: string, remote: boolean): string {
  const policy = `<meta http-equiv="Content-Security-Policy" content="${framePolicy(remote)}">`;
  const rest = `<meta name="referrer" content="no-referrer"><style>${SCROLLBAR_STYLE}</style>`;
  const at = html.indexOf("</head>");
  let doc = at >= 0 ? html.slice(0, at) + rest + html.slice(at) : `<head>${rest}</head>` + html;
  const doctype = /^\s*<!doctype[^>]*>/i.exec(doc);
  doc = doctype ? doc.slice(0, doctype[0].length) + policy + doc.slice(doctype[0].length) : policy + doc;
  return doc;
}

export function frameDocument(html: string, remote: boolean): string {
  if (typeof DOMParser === "undefined") return frameDocumentText(html, remote);
  const doc = new DOMParser().parseFromString(html, "text/html");
  cleanDocument(doc);
  const holder = doc.createElement("div");
  holder.innerHTML = headAddition(remote);
  doc.head.prepend(...Array.from(holder.childNodes));
  const dt = doc.doctype;
  const doctype = !dt
    ? ""
    : `<!DOCTYPE ${dt.name}${dt.publicId ? ` PUBLIC "${dt.publicId}"` : ""}${dt.systemId ? `${dt.publicId ? "" : " SYSTEM"} "${dt.systemId}"` : ""}>`;
  return doctype + doc.documentElement.outerHTML;
}
