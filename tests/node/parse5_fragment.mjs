// Reads HTML fragments (one JSON string a line) from the file named first, parses each as the
// content of a body element with scripting off, and writes each tree's outline (one JSON
// string a line, in the form of email-parser/tests/html_outline.hpp) to the file named second.
import { readFileSync, writeFileSync } from 'node:fs';
import { parseFragment, defaultTreeAdapter, html } from 'parse5';

const elementNs = { [html.NS.SVG]: 'svg ', [html.NS.MATHML]: 'math ' };
const attributeNs = { [html.NS.XLINK]: 'xlink', [html.NS.XML]: 'xml', [html.NS.XMLNS]: 'xmlns' };

function outline(root) {
  const out = [];
  const stack = [...root.childNodes].reverse().map((node) => [node, 0]);
  while (stack.length > 0) {
    const [node, depth] = stack.pop();
    const pad = '  '.repeat(depth);
    if (node.nodeName === '#text') {
      out.push(`${pad}"${node.value}"`);
      continue;
    }
    if (node.nodeName === '#comment') {
      out.push(`${pad}<!-- ${node.data} -->`);
      continue;
    }
    out.push(`${pad}<${elementNs[node.namespaceURI] ?? ''}${node.tagName}>`);
    for (const a of node.attrs) {
      const ns = a.namespace ? `${attributeNs[a.namespace] ?? a.namespace} ${a.prefix ?? ''}:` : '';
      out.push(`${pad}  ${ns}${a.name}="${a.value}"`);
    }
    // A template's content is its own fragment; our tree keeps it as the children.
    const children = node.nodeName === 'template' ? node.content.childNodes : node.childNodes;
    for (let k = children.length - 1; k >= 0; --k) stack.push([children[k], depth + 1]);
  }
  return out.map((l) => l + '\n').join('');
}

const context = defaultTreeAdapter.createElement('body', html.NS.HTML, []);
const inputs = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const outlines = inputs.map((l) => JSON.stringify(outline(parseFragment(context, JSON.parse(l), { scriptingEnabled: false }))));
writeFileSync(process.argv[3], outlines.join('\n') + '\n');
