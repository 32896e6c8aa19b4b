import { useId } from 'react';
import { offersTerrain } from '../lib/offers';
import { useQueue } from '../store/queue';
import { kWebMercator, type Job, type TileContent } from '../types';

const kTileChoices: { value: TileContent; label: string }[] = [
  { value: 'picture', label: 'Picture' },
  { value: 'terrain-rgb', label: 'Terrain-RGB heights' },
  { value: 'terrarium', label: 'Terrarium heights' },
];

export function tilesOf(job: Job): TileContent {
  return offersTerrain(job) ? (job.tiles ?? 'picture') : 'picture';
}

/** A DEM's PMTiles as a picture or as terrain tiles, with what the choice means in one line. */
export function TileChoice({ job, running }: { job: Job; running: boolean }) {
  const setTiles = useQueue((s) => s.setTiles);
  const uid = useId();
  if (!offersTerrain(job)) return null;
  return (
    <div className="ctl">
      <label htmlFor={`${uid}-tiles`}>Tiles</label>
      <select
        id={`${uid}-tiles`}
        value={tilesOf(job)}
        disabled={running}
        onChange={(e) => setTiles(job.id, e.target.value as TileContent)}
      >
        {kTileChoices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function TerrainHint({ job }: { job: Job }) {
  const tiles = tilesOf(job);
  if (tiles !== 'picture') {
    return (
      <div className="qi-hint">
        Terrain tiles keep the heights: each pixel&apos;s colour encodes its elevation (
        {tiles === 'terrarium' ? 'Terrarium, 1/256 m steps' : 'Terrain-RGB, 0.1 m steps'}) for hillshade and 3D
        terrain; pixels without data become 0 m.
      </div>
    );
  }
  const { inspection } = job;
  // Heights offered as a COG only, already in Web Mercator: an elevation tile package.
  const cogOnly = inspection.outputs.length === 1 && inspection.outputs[0] === 'cog';
  if (inspection.dataRaster && cogOnly && inspection.epsg === kWebMercator.epsg) {
    return (
      <div className="qi-hint">
        This package holds elevation (LERC heights), not map images: it becomes a COG of its heights in Web Mercator,
        in their own data type.
      </div>
    );
  }
  return null;
}
