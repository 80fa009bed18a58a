import { ensureReadableStreamIteration } from './streamIteration';

// Loads the PDF library on first use. The library and the module naming its
// worker are fetched in parallel from our own origin; the worker file is part
// of the build output, never a remote copy. The worker is started here, once
// for the page, and handed to the library as its port: left to itself the
// library starts (and fetches) a new worker for every document and ends it
// with the document.

export type PdfLibrary = typeof import('pdfjs-dist');

let loading: Promise<PdfLibrary> | null = null;

export function loadPdfLibrary(): Promise<PdfLibrary> {
  if (loading === null) {
    ensureReadableStreamIteration();
    loading = Promise.all([
      import('pdfjs-dist'),
      import('pdfjs-dist/build/pdf.worker.min.mjs?url'),
    ]).then(([library, worker]) => {
      library.GlobalWorkerOptions.workerSrc = worker.default;
      library.GlobalWorkerOptions.workerPort = new Worker(worker.default, { type: 'module' });
      return library;
    });
    // A failed load (for instance a transient read error) may be tried again.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
