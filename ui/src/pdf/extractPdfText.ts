import { loadPdfLibrary, type PdfLibrary } from './pdfLibrary';

export const maxPdfPages = 100;

// Where the build puts the library's packed character maps (our own origin).
export const cMapUrl = '/pdf-cmaps/';

type TextItem = { str?: unknown };

function pageText(items: readonly TextItem[]): string {
  return items
    .map((item) => (typeof item.str === 'string' ? item.str : ''))
    .join(' ')
    .trim();
}

// The texts of a PDF's pages, blank pages left out, joined by a blank line.
// The document is parsed in the library's worker; more than 100 pages, or a
// file the library cannot read, rejects. The loading task is destroyed on
// every path, which also ends the worker's work on the document.
export async function extractPdfText(
  file: Blob,
  library: PdfLibrary | Promise<PdfLibrary> = loadPdfLibrary(),
  documentOptions: Record<string, unknown> = {},
): Promise<string> {
  const pdf = await library;
  const data = new Uint8Array(await file.arrayBuffer());
  const task = pdf.getDocument({
    data,
    // Font programs are never compiled into functions: the page's policy
    // forbids eval.
    isEvalSupported: false,
    cMapUrl,
    cMapPacked: true,
    ...documentOptions,
  } as Parameters<PdfLibrary['getDocument']>[0]);
  try {
    const document = await task.promise;
    if (document.numPages > maxPdfPages) throw new Error('the PDF has too many pages');
    const texts: string[] = [];
    for (let number = 1; number <= document.numPages; number += 1) {
      const page = await document.getPage(number);
      const content = await page.getTextContent();
      const text = pageText(content.items as TextItem[]);
      if (text !== '') texts.push(text);
    }
    return texts.join('\n\n');
  } finally {
    await task.destroy().catch(() => undefined);
  }
}
