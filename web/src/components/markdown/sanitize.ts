// The one HTML profile of everything rendered from Markdown (replies, reasoning, previews,
// favourites): what an agent writes is outside input, so only the elements of GitHub-flavoured
// Markdown pass, each with the few attributes it needs. No style element or attribute, no class
// or id from the message, no forms or controls (a task list's checkbox stays, disabled), no
// embedded documents, scripts, SVG or MathML, nothing that reaches into the document's head
// (base, meta, link). The renderer's own markup (code block frames, copy buttons, image
// placeholders) is added after this step, so none of it has to be let through.
import DOMPurify from "dompurify";

export const ALLOWED_ELEMENTS: Record<string, readonly string[]> = {
  h1: [], h2: [], h3: [], h4: [], h5: [], h6: [],
  p: [], br: [], hr: [],
  strong: [], b: [], em: [], i: [], del: [], s: [],
  ul: [], ol: ["start"], li: [], input: ["type", "checked", "disabled"],
  table: [], thead: [], tbody: [], tr: [], th: ["align", "colspan", "rowspan"], td: ["align", "colspan", "rowspan"],
  pre: [], code: ["class"], blockquote: [],
  a: ["href", "title"], img: ["src", "alt", "title"],
  details: ["open"], summary: [], kbd: [], sub: [], sup: [],
};

const EXTERNAL = /^https?:\/\//i;
// The one class a message may give: a code element's language (read by the renderer, which
// then replaces it with its own).
const LANGUAGE_CLASS = /^language-[A-Za-z0-9_+#-]+$/;

let purifier: ReturnType<typeof DOMPurify> | null = null;

function makePurifier(): ReturnType<typeof DOMPurify> {
  const p = DOMPurify(window);
  p.addHook("uponSanitizeAttribute", (node, data) => {
    const allowed = ALLOWED_ELEMENTS[node.nodeName.toLowerCase()] ?? [];
    if (!allowed.includes(data.attrName)) data.keepAttr = false;
    else if (data.attrName === "class" && !LANGUAGE_CLASS.test(data.attrValue)) data.keepAttr = false;
  });
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "INPUT") {
      // A checkbox of a task list, never anything a user could type into or send.
      if ((node.getAttribute("type") ?? "").toLowerCase() !== "checkbox") node.remove();
      else node.setAttribute("disabled", "");
    } else if (node.tagName === "A") {
      if (EXTERNAL.test(node.getAttribute("href") ?? "")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    }
  });
  return p;
}

// Sanitises an HTML text into a fragment of this document.
export function sanitize(html: string): DocumentFragment {
  purifier ??= makePurifier();
  const root = purifier.sanitize(html, {
    ALLOWED_TAGS: Object.keys(ALLOWED_ELEMENTS),
    // The union of the elements' attributes; the hook above keeps each to its own element.
    ALLOWED_ATTR: [...new Set(Object.values(ALLOWED_ELEMENTS).flat())],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
  });
  return root ?? document.createDocumentFragment();
}
