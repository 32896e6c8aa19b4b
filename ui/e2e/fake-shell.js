// A stand-in for the program's shell, installed before the page's scripts run: it defines the
// bridge global, answers the commands from canned data and lets the test drive conversions.
(() => {
  const listeners = new Map();
  const calls = [];
  const pending = new Map();
  // runJobs: what list_jobs answers (the conversions a page loaded again finds).
  const config = { dialogResults: [], sizes: {}, existing: [], revealed: [], runJobs: [] };

  const emit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };

  const nameOf = (path) => path.split(/[/\\]/).pop();

  function inspect(path) {
    const name = nameOf(path);
    const lower = name.toLowerCase();
    const sizeBytes = config.sizes[name] ?? 0;
    if (lower.includes('broken')) return Promise.reject('gdalinfo failed: not a TIFF file');
    const base = {
      validation: { code: 'ok', message: '' },
      minZoomFloor: 0,
      sizeBytes,
      dataRaster: false,
      bandSummary: '3-band Byte',
    };
    if (lower.endsWith('.mbtiles') || lower.endsWith('.tpk') || lower.endsWith('.tpkx')) {
      const kind = lower.slice(lower.lastIndexOf('.') + 1);
      return Promise.resolve({
        ...base,
        kind,
        nativeMaxZoom: 12,
        minZoomFloor: 3,
        epsg: 3857,
        crsName: 'WGS 84 / Pseudo-Mercator',
        outputs: ['pmtiles'],
      });
    }
    return Promise.resolve({
      ...base,
      kind: 'geotiff',
      nativeMaxZoom: null,
      epsg: 3857,
      crsName: 'WGS 84 / Pseudo-Mercator',
      outputs: ['cog', 'pmtiles'],
    });
  }

  window.__fakeShell = {
    calls,
    config,
    emit,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    pendingIds: () => [...pending.keys()],
    finish(id, result) {
      pending.get(id).resolve(result);
      pending.delete(id);
    },
    fail(id, value) {
      pending.get(id).reject(value);
      pending.delete(id);
    },
  };

  window.__QUILLET_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
      switch (cmd) {
        case 'dialog_open':
          return Promise.resolve(config.dialogResults.length ? config.dialogResults.shift() : null);
        case 'inspect_path':
          return inspect(args.path);
        case 'convert_file':
          return new Promise((resolve, reject) => pending.set(args.req.id, { resolve, reject }));
        case 'check_output': {
          const { inputPath, outputDir, outputFormat } = args.req;
          const name = nameOf(inputPath);
          const dot = name.lastIndexOf('.');
          const stem = dot > 0 ? name.slice(0, dot) : name;
          const tiff = name.toLowerCase().endsWith('.tiff');
          const file = outputFormat === 'cog' ? `${stem}_cog.${tiff ? 'tiff' : 'tif'}` : `${stem}.${outputFormat}`;
          const outputPath = `${outputDir}/${file}`;
          return Promise.resolve({ outputPath, exists: config.existing.includes(outputPath) });
        }
        case 'reveal_path':
          config.revealed.push(args.path);
          return Promise.resolve(null);
        case 'list_jobs':
          return Promise.resolve(JSON.parse(JSON.stringify(config.runJobs)));
        case 'cancel_file': {
          const job = pending.get(args.id);
          if (job) {
            pending.delete(args.id);
            setTimeout(() => job.reject('cancelled'), 20);
          }
          return Promise.resolve(null);
        }
        default:
          return Promise.reject(`unknown command: ${cmd}`);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return new Promise((resolve) => setTimeout(() => resolve(() => listeners.get(event).delete(handler)), 5));
    },
  };
})();
