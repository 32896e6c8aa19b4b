import { afterEach, describe, expect, it, vi } from 'vitest';
import { isCancellation } from '../src/backend/cancel';
import { NativeBackend } from '../src/backend/native';
import type { BridgeEvent } from '../src/bridge';
import type { ConvertOptions } from '../src/types';
import { deferred, makeJob, picked } from './helpers';

type Handler = (event: BridgeEvent<unknown>) => void;

/** A stand-in for the shell's bridge that records every call in order. */
class FakeIpc {
  log: string[] = [];
  handlers = new Map<string, Set<Handler>>();
  pending = new Map<string, ReturnType<typeof deferred<unknown>>>();
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  failCancel = false;

  invoke = vi.fn((cmd: string, args: Record<string, unknown> = {}) => {
    this.log.push(`invoke ${cmd}`);
    this.calls.push({ cmd, args });
    if (cmd === 'cancel_file') {
      return this.failCancel ? Promise.reject('no such job') : Promise.resolve(null);
    }
    const d = deferred<unknown>();
    this.pending.set(cmd, d);
    return d.promise;
  });

  listen = vi.fn(async (event: string, handler: Handler) => {
    await Promise.resolve();
    this.log.push(`listen ${event}`);
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
    return () => {
      this.log.push(`unlisten ${event}`);
      this.handlers.get(event)!.delete(handler);
    };
  });

  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h({ event, payload });
  }

  listeners(event: string) {
    return this.handlers.get(event)?.size ?? 0;
  }

  async settled(cmd: string) {
    await vi.waitFor(() => expect(this.pending.has(cmd)).toBe(true));
    return this.pending.get(cmd)!;
  }
}

function install(): FakeIpc {
  const ipc = new FakeIpc();
  vi.stubGlobal('__QUILLET_IPC__', ipc);
  return ipc;
}

afterEach(() => vi.unstubAllGlobals());

const options: ConvertOptions = {
  outputFormat: 'pmtiles',
  reproject: true,
  zoom: { min: 3, max: 9 },
  outputDir: '/out',
};

describe('NativeBackend', () => {
  it('names itself and estimates like the page', () => {
    const backend = new NativeBackend();
    expect(backend.isNative).toBe(true);
    expect(backend.label).toBe('GDAL 3.13 + pmtiles');
    expect(backend.estimate(makeJob({ outputFormat: 'cog', inspection: { sizeBytes: 100 } }))).toBe(133);
  });

  it('inspects by path and passes a rejection on unchanged', async () => {
    const ipc = install();
    const backend = new NativeBackend();
    const answer = backend.inspect(picked('map.tif', 0, 'C:\\maps\\map.tif'));
    const result = { kind: 'geotiff' };
    (await ipc.settled('inspect_path')).resolve(result);
    await expect(answer).resolves.toBe(result);
    expect(ipc.calls[0]).toEqual({ cmd: 'inspect_path', args: { path: 'C:\\maps\\map.tif' } });

    ipc.pending.clear();
    const failing = backend.inspect(picked('bad.tif'));
    (await ipc.settled('inspect_path')).reject('gdalinfo failed: boom');
    await expect(failing).rejects.toBe('gdalinfo failed: boom');
  });

  it('subscribes before sending the request, sends the zoom range, and ends the subscription', async () => {
    const ipc = install();
    const job = makeJob({ id: 'map.tif-1-7', filePath: '/maps/map.tif', inspection: { kind: 'geotiff' } });
    const run = new NativeBackend().convert(job, options, () => undefined, new AbortController().signal);
    const request = await ipc.settled('convert_file');
    expect(ipc.log).toEqual(['listen convert:progress', 'invoke convert_file']);
    expect(ipc.calls[0].args).toEqual({
      req: {
        id: 'map.tif-1-7',
        inputPath: '/maps/map.tif',
        kind: 'geotiff',
        outputFormat: 'pmtiles',
        outputDir: '/out',
        reproject: true,
        zoom: { min: 3, max: 9 },
        assignCrs: null,
      },
    });
    request.resolve({ outputPath: '/out/map.pmtiles', outputBytes: 42 });
    await expect(run).resolves.toEqual({ outputPath: '/out/map.pmtiles', outputBytes: 42 });
    expect(ipc.listeners('convert:progress')).toBe(0);
  });

  it('asks to replace an existing output only when the user chose Replace', async () => {
    for (const overwrite of [undefined, false, true]) {
      const ipc = install();
      const run = new NativeBackend().convert(
        makeJob(),
        { ...options, overwrite },
        () => undefined,
        new AbortController().signal,
      );
      const request = await ipc.settled('convert_file');
      const req = (ipc.calls[0].args as { req: Record<string, unknown> }).req;
      expect(req.overwrite).toBe(overwrite === true ? true : undefined);
      request.resolve({ outputPath: '/out/x', outputBytes: 1 });
      await run;
    }
  });

  it('sends a zoom range only for PMTiles and only when a bound is chosen', async () => {
    const cases: { outputFormat: string; zoom: ConvertOptions['zoom']; sent: unknown }[] = [
      { outputFormat: 'pmtiles', zoom: { min: null, max: null }, sent: undefined },
      { outputFormat: 'pmtiles', zoom: { min: 0, max: null }, sent: { min: 0, max: null } },
      { outputFormat: 'pmtiles', zoom: { min: null, max: 12 }, sent: { min: null, max: 12 } },
      { outputFormat: 'cog', zoom: { min: 3, max: 9 }, sent: undefined },
    ];
    for (const c of cases) {
      const ipc = install();
      const run = new NativeBackend().convert(
        makeJob(),
        { ...options, outputFormat: c.outputFormat, zoom: c.zoom },
        () => undefined,
        new AbortController().signal,
      );
      const request = await ipc.settled('convert_file');
      const req = (ipc.calls[0].args as { req: Record<string, unknown> }).req;
      expect('zoom' in req).toBe(c.sent !== undefined);
      expect(req.zoom).toEqual(c.sent);
      request.resolve({ outputPath: '/out/x', outputBytes: 1 });
      await run;
    }
  });

  it('names terrain tiles only for PMTiles and only when they are not a picture', async () => {
    const cases: { outputFormat: string; tiles: ConvertOptions['tiles']; sent: unknown }[] = [
      { outputFormat: 'pmtiles', tiles: 'terrarium', sent: 'terrarium' },
      { outputFormat: 'pmtiles', tiles: 'terrain-rgb', sent: 'terrain-rgb' },
      { outputFormat: 'pmtiles', tiles: 'picture', sent: undefined },
      { outputFormat: 'pmtiles', tiles: undefined, sent: undefined },
      { outputFormat: 'cog', tiles: 'terrarium', sent: undefined },
    ];
    for (const c of cases) {
      const ipc = install();
      const run = new NativeBackend().convert(
        makeJob(),
        { ...options, outputFormat: c.outputFormat, tiles: c.tiles },
        () => undefined,
        new AbortController().signal,
      );
      const request = await ipc.settled('convert_file');
      const req = (ipc.calls[0].args as { req: Record<string, unknown> }).req;
      expect(req.tiles).toEqual(c.sent);
      expect('tiles' in req).toBe(c.sent !== undefined);
      request.resolve({ outputPath: '/out/x', outputBytes: 1 });
      await run;
    }
  });

  it("passes on only this job's progress", async () => {
    const ipc = install();
    const seen: unknown[][] = [];
    const run = new NativeBackend().convert(
      makeJob({ id: 'a.tif-1-5' }),
      options,
      (...args) => seen.push(args),
      new AbortController().signal,
    );
    const request = await ipc.settled('convert_file');
    ipc.emit('convert:progress', { id: 'a.tif-1-5', fraction: 0.25, stage: 'Reprojecting' });
    ipc.emit('convert:progress', { id: 'a.tif-2-5', fraction: 0.9, stage: 'Other job' });
    ipc.emit('convert:progress', { id: 'a.tif-1-5', fraction: 0.25, stage: 'Reprojecting', note: 'Slow, and why.' });
    ipc.emit('convert:progress', { id: 'a.tif-2-5', fraction: 0.9, stage: 'Other job', note: 'Not this one.' });
    ipc.emit('convert:progress', { id: 'a.tif-1-5', fraction: 0.3, stage: 'Reprojecting', note: 42 });
    ipc.emit('convert:progress', { id: 'a.tif-1-5', fraction: 1, stage: 'Done' });
    request.resolve({ outputPath: 'x', outputBytes: 1 });
    await run;
    ipc.emit('convert:progress', { id: 'a.tif-1-5', fraction: 0.5, stage: 'Late' });
    // A note is passed on only as text; an event without one passes two values, as before.
    expect(seen).toEqual([
      [0.25, 'Reprojecting'],
      [0.25, 'Reprojecting', 'Slow, and why.'],
      [0.3, 'Reprojecting'],
      [1, 'Done'],
    ]);
  });

  it('sends nothing when aborted before the request', async () => {
    const ipc = install();
    const controller = new AbortController();
    controller.abort();
    const run = new NativeBackend().convert(makeJob(), options, () => undefined, controller.signal);
    await expect(run).rejects.toSatisfy(isCancellation);
    expect(ipc.calls).toEqual([]);
    expect(ipc.listeners('convert:progress')).toBe(0);
  });

  it('sends nothing when aborted while the subscription is set up', async () => {
    const ipc = install();
    const controller = new AbortController();
    const run = new NativeBackend().convert(makeJob(), options, () => undefined, controller.signal);
    controller.abort();
    await expect(run).rejects.toSatisfy(isCancellation);
    expect(ipc.calls).toEqual([]);
  });

  it('asks the back end to cancel on abort and ends in the cancellation error', async () => {
    const ipc = install();
    ipc.failCancel = true; // a failing cancel_file is ignored
    const controller = new AbortController();
    const job = makeJob({ id: 'big.tif-3-7' });
    const run = new NativeBackend().convert(job, options, () => undefined, controller.signal);
    const request = await ipc.settled('convert_file');
    controller.abort();
    expect(ipc.calls[1]).toEqual({ cmd: 'cancel_file', args: { id: 'big.tif-3-7' } });
    request.reject('gdalwarp failed: terminated');
    const err = await run.catch((e: unknown) => e);
    expect(isCancellation(err)).toBe(true);
    expect((err as DOMException).message).toBe('cancelled');
    controller.abort();
    expect(ipc.calls.filter((c) => c.cmd === 'cancel_file')).toHaveLength(1);
  });

  it('counts the rejection "cancelled" as cancellation without an abort', async () => {
    const ipc = install();
    const run = new NativeBackend().convert(makeJob(), options, () => undefined, new AbortController().signal);
    (await ipc.settled('convert_file')).reject('cancelled');
    await expect(run).rejects.toSatisfy(isCancellation);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['convert_file']);
  });

  // Only the exact value means a cancel: a failure that merely mentions the word stays a failure.
  it.each(['Cancelled', 'tpk: CANCELLED by user', 'cannot write \u201ccancelled\u201d: no space left', ' cancelled'])(
    'passes the rejection %j on unchanged',
    async (text) => {
      const ipc = install();
      const run = new NativeBackend().convert(makeJob(), options, () => undefined, new AbortController().signal);
      (await ipc.settled('convert_file')).reject(text);
      await expect(run).rejects.toBe(text);
    },
  );

  it('passes any other rejection on unchanged and detaches from the signal', async () => {
    const ipc = install();
    const controller = new AbortController();
    const run = new NativeBackend().convert(makeJob(), options, () => undefined, controller.signal);
    (await ipc.settled('convert_file')).reject('gdalwarp failed: ERROR 1: no space left');
    await expect(run).rejects.toBe('gdalwarp failed: ERROR 1: no space left');
    controller.abort();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['convert_file']);
    expect(ipc.listeners('convert:progress')).toBe(0);
  });

  it('asks for the output, reveals, and sends an assigned coordinate system', async () => {
    const ipc = install();
    const backend = new NativeBackend();
    const job = makeJob({ id: 'scan.tif-1-8', filePath: '/m/scan.tif', assignedEpsg: 32633 });
    const status = backend.outputStatus(job, options);
    (await ipc.settled('check_output')).resolve({ outputPath: '/out/scan.pmtiles', exists: true });
    await expect(status).resolves.toEqual({ outputPath: '/out/scan.pmtiles', exists: true });
    expect(ipc.calls[0].args).toEqual({
      req: {
        id: 'scan.tif-1-8',
        inputPath: '/m/scan.tif',
        kind: 'geotiff',
        outputFormat: 'pmtiles',
        outputDir: '/out',
        reproject: true,
        assignCrs: 'EPSG:32633',
        zoom: { min: 3, max: 9 },
      },
    });

    const shown = backend.reveal('/out/scan.pmtiles');
    (await ipc.settled('reveal_path')).reject('“x” was not written by this run.');
    await expect(shown).rejects.toBe('“x” was not written by this run.');
    expect(ipc.calls[1].args).toEqual({ path: '/out/scan.pmtiles' });

    void backend.inspect(picked('scan.tif', 0, '/m/scan.tif'), 'EPSG:32633');
    await ipc.settled('inspect_path');
    expect(ipc.calls[2].args).toEqual({ path: '/m/scan.tif', assignCrs: 'EPSG:32633' });
  });
});
