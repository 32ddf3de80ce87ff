export interface BrightnessState {
  value?: number;
  effective_value?: number;
  is_following?: boolean;
}
export interface ScopeState {
  effective_is_off?: boolean;
  selected_is_off?: boolean;
}
export interface ModeState {
  selected_effect_id?: string | null;
  effective_effect_id?: string | null;
  effective_from?: { port: string; output_id?: string; segment_id?: string } | null;
  effective_params?: Record<string, unknown>;
}
export interface SegmentRecord {
  id: string;
  name: string;
  segment_type?: string;
  leds_count?: number;
  matrix?: { width: number; height: number; map: number[] };
  brightness?: BrightnessState;
  mode?: ModeState;
  power?: ScopeState;
}
export interface OutputRecord {
  id: string;
  name: string;
  nickname?: string;
  output_type?: string;
  leds_count?: number;
  capabilities?: { editable?: boolean; min_total_leds?: number; max_total_leds?: number };
  segments?: SegmentRecord[];
  brightness?: BrightnessState;
  mode?: ModeState;
  power?: ScopeState;
}
export interface DeviceRecord {
  port: string;
  manufacturer?: string;
  model?: string;
  name?: string;
  nickname?: string;
  description?: string;
  id?: string;
  serial_id?: string;
  device_type?: string;
  image_url?: string;
  active_controller_id?: string;
  outputs?: OutputRecord[];
  brightness?: BrightnessState;
  mode?: ModeState;
  power?: ScopeState;
}
export interface Scope {
  port: string;
  outputId?: string;
  segmentId?: string;
}
