export interface ScopeState {
  effective_is_off?: boolean;
  selected_is_off?: boolean;
}
export interface ModeState {
  selected_effect_id?: string | null;
  effective_effect_id?: string | null;
  effective_params?: Record<string, unknown>;
}
export interface SegmentRecord {
  id: string;
  name: string;
  segment_type?: string;
  leds_count?: number;
  mode?: ModeState;
  power?: ScopeState;
}
export interface OutputRecord {
  id: string;
  name: string;
  output_type?: string;
  leds_count?: number;
  segments?: SegmentRecord[];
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
  mode?: ModeState;
  power?: ScopeState;
}
export interface Scope {
  port: string;
  outputId?: string;
  segmentId?: string;
}
