// The map a card opens: the input's footprint before conversion, the output drawn after it.
// Its own chunk, with the map library, loaded only when a map opens.
import { addProtocol, LngLatBounds, Map as MapLibre, setWorkerUrl } from 'maplibre-gl';
import 'maplibre-gl/dist/maplibre-gl.css';
import './MapView.css';
import workerUrl from 'maplibre-gl/dist/maplibre-gl-worker.mjs?url';
import { PMTiles, Protocol } from 'pmtiles';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  archiveLayers,
  boundsOf,
  centreText,
  dataBox,
  encodingName,
  footprintFeature,
  imageCorners,
  mercatorSafe,
  metadataFacts,
  tileFormatName,
  zoomRangeText,
  type Bounds,
} from '../lib/mapContent';
import { useMap } from '../store/map';

// The page is not on http(s) inside the window: the library cannot find its worker by itself.
setWorkerUrl(workerUrl);
const protocol = new Protocol();
addProtocol('pmtiles', protocol.tile);

// The style object the map takes (not a style URL).
type MapStyle = Exclude<NonNullable<ConstructorParameters<typeof MapLibre>[0]['style']>, string>;

const kBackground: MapStyle = {
  version: 8,
  sources: {},
  layers: [{ id: 'background', type: 'background', paint: { 'background-color': '#e8edf2' } }],
};

interface Facts {
  zoomRange: string;  // "" for a raster, which has no levels of its own
  format: string;
  tiles: string;
  heights: string;  // how terrain tiles hold heights; "" for pictures and vectors
}

export default function MapView() {
  const target = useMap((s) => s.target);
  const close = useMap((s) => s.close);
  const fileUrl = useMap((s) => s.fileUrl);
  const previewImage = useMap((s) => s.previewImage);
  const holder = useRef<HTMLDivElement>(null);
  const mapRef = useRef<MapLibre | null>(null);
  const boundsRef = useRef<Bounds | null>(null);
  const [zoom, setZoom] = useState(0);
  const [facts, setFacts] = useState<Facts | null>(null);
  const [centre, setCentre] = useState('');
  const [state, setState] = useState<'loading' | 'idle' | 'failed'>('loading');
  const [problem, setProblem] = useState('');
  const back = useRef<HTMLButtonElement>(null);

  // The map takes the focus from the card, and Escape goes back to the queue.
  useEffect(() => {
    back.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    globalThis.addEventListener('keydown', onKey);
    return () => globalThis.removeEventListener('keydown', onKey);
  }, [close]);

  const zoomToData = useCallback(() => {
    const b = boundsRef.current;
    if (mapRef.current && b) mapRef.current.fitBounds(new LngLatBounds(b), { padding: 40, animate: false, maxZoom: 18 });
  }, []);

  useEffect(() => {
    const container = holder.current;
    if (!target || !container) return undefined;
    let gone = false;
    // Idle counts only once the file's layers are in: the empty style goes idle at once.
    let loaded = false;
    const map = new MapLibre({
      container,
      style: kBackground,
      center: [0, 0],
      zoom: 0,
      attributionControl: false,
      // Kept after each frame, so the drawn map can be read back (and looked at) as pixels.
      canvasContextAttributes: { preserveDrawingBuffer: true },
    });
    mapRef.current = map;
    const failed = (text: string) => {
      if (gone) return;
      setProblem(text);
      setState('failed');
    };
    map.on('zoom', () => setZoom(map.getZoom()));
    map.on('error', (e) => {
      const text = e.error?.message ?? 'The map could not draw this file.';
      // Once the file is up, a tile that fails is told but does not take the map down.
      if (loaded) setProblem(text);
      else failed(text);
    });
    map.on('idle', () => {
      if (!gone && loaded) setState((s) => (s === 'failed' ? s : 'idle'));
    });
    map.on('load', () => {
      void (async () => {
        const footprint = target.footprint;
        if (footprint) boundsRef.current = boundsOf(footprint);
        if (target.drawn?.as === 'pmtiles') {
          const url = fileUrl(target.drawn.path);
          const archive = new PMTiles(url);
          protocol.add(archive);
          const header = await archive.getHeader();
          const meta = metadataFacts(await archive.getMetadata().catch(() => ({})));
          const bounds: Bounds = [header.minLon, header.minLat, header.maxLon, header.maxLat];
          if (gone) return;
          const { source, layers } = archiveLayers(url, {
            minZoom: header.minZoom,
            maxZoom: header.maxZoom,
            tileType: header.tileType,
            bounds,
            ...meta,
          });
          map.addSource('archive', source as never);
          for (const layer of layers) map.addLayer(layer as never);
          boundsRef.current = dataBox(bounds, footprint);
          setFacts({
            zoomRange: zoomRangeText(header.minZoom, header.maxZoom),
            format: tileFormatName(header.tileType) || 'not stated',
            tiles: header.numAddressedTiles.toLocaleString(),
            heights: meta.encoding && source.type === 'raster-dem' ? `${encodingName(meta.encoding)}, drawn as hillshade` : '',
          });
        } else if (target.drawn?.as === 'raster') {
          const preview = await previewImage(target.drawn.path);
          const corners = imageCorners(preview.footprint);
          if (gone) return;
          if (!corners) throw new Error('The picture has no place on the map.');
          map.addSource('preview', { type: 'image', url: `data:image/png;base64,${preview.png}`, coordinates: corners });
          map.addLayer({ id: 'preview', type: 'raster', source: 'preview' });
          boundsRef.current = boundsOf(preview.footprint);
          setFacts({ zoomRange: '', format: 'Cloud-Optimized GeoTIFF (its overview as a picture)', tiles: '', heights: '' });
        }
        if (footprint) {
          map.addSource('footprint', { type: 'geojson', data: footprintFeature(footprint) });
          if (!target.drawn) {
            map.addLayer({ id: 'footprint-fill', type: 'fill', source: 'footprint', paint: { 'fill-color': '#f59e0b', 'fill-opacity': 0.3 } });
          }
          map.addLayer({ id: 'footprint-line', type: 'line', source: 'footprint', paint: { 'line-color': '#b45309', 'line-width': 2 } });
        }
        if (boundsRef.current) {
          boundsRef.current = mercatorSafe(boundsRef.current);
          setCentre(centreText(boundsRef.current));
        }
        zoomToData();
        setZoom(map.getZoom());
        loaded = true;
        map.triggerRepaint();
      })().catch((err: unknown) =>
        failed(`The map could not read this file (${err instanceof Error ? err.message : String(err)}).`),
      );
    });
    return () => {
      gone = true;
      mapRef.current = null;
      map.remove();
    };
  }, [target, fileUrl, previewImage, zoomToData]);

  if (!target) return null;
  const before = !target.drawn;
  return (
    <section className="mapview" aria-label={`Map of ${target.title}`}>
      <div className="mapview-bar">
        <button type="button" className="btn btn-sm" ref={back} onClick={close}>
          ← Back to queue
        </button>
        <h2 className="mapview-title">{target.title}</h2>
        <button type="button" className="btn btn-sm" onClick={zoomToData}>
          Zoom to data
        </button>
      </div>
      <div className="mapview-body">
        <div className="mapview-canvas" ref={holder} data-state={state} data-testid="map" />
        <aside className="mapview-facts" aria-label="About this map">
          <dl>
            <dt>Zoom</dt>
            <dd aria-label="Current zoom">{zoom.toFixed(1)}</dd>
            {centre && (
              <>
                <dt>Centre</dt>
                <dd>{centre}</dd>
              </>
            )}
            {before && (
              <>
                <dt>Shows</dt>
                <dd>Where the input lies (its corners)</dd>
              </>
            )}
            {facts && (
              <>
                {facts.zoomRange && (
                  <>
                    <dt>Zoom range</dt>
                    <dd>{facts.zoomRange}</dd>
                  </>
                )}
                <dt>{facts.zoomRange ? 'Tile format' : 'Format'}</dt>
                <dd>{facts.format}</dd>
                {facts.tiles && (
                  <>
                    <dt>Tiles</dt>
                    <dd>{facts.tiles}</dd>
                  </>
                )}
                {facts.heights && (
                  <>
                    <dt>Heights</dt>
                    <dd>{facts.heights}</dd>
                  </>
                )}
              </>
            )}
          </dl>
          {problem && (
            <p className="qi-error" role={state === 'failed' ? 'alert' : 'status'}>
              {problem}
            </p>
          )}
        </aside>
      </div>
    </section>
  );
}
