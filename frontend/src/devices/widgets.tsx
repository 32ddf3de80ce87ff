// The slider, select and switch of the device screens.
import { RangeSlider, Select, Slider, Switch } from "@mantine/core";
import type { ReactNode } from "react";
import { orderedPair } from "./params";

export function WidgetHeader({ label, value, valueTestId }: { label: ReactNode; value?: ReactNode; valueTestId?: string }) {
  return (
    <div className="widget-header">
      <span className="widget-label">{label}</span>
      {value !== undefined && (
        <span className="widget-value" data-testid={valueTestId}>
          {value}
        </span>
      )}
    </div>
  );
}

export function SliderWidget(props: {
  label: ReactNode;
  valueText: string;
  value: number | [number, number];
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  onChange: (v: number | [number, number]) => void;
  onCommit: (v: number | [number, number]) => void;
  testId?: string;
}) {
  const { value, min, max, step, disabled } = props;
  // The thumbs are named by the label, so a screen reader says which slider it is on.
  const name = typeof props.label === "string" ? props.label : undefined;
  return (
    <div className="widget slider-widget" data-testid={props.testId}>
      <WidgetHeader label={props.label} value={props.valueText} />
      {Array.isArray(value) ? (
        <RangeSlider
          value={value}
          min={min}
          max={max}
          step={step}
          disabled={disabled}
          label={null}
          thumbFromLabel={name}
          thumbToLabel={name}
          minRange={0}
          onChange={(v) => props.onChange(orderedPair(v))}
          onChangeEnd={(v) => props.onCommit(orderedPair(v))}
        />
      ) : (
        <Slider
          value={value}
          min={min}
          max={max}
          step={step}
          disabled={disabled}
          label={null}
          thumbLabel={name}
          onChange={(v) => props.onChange(v)}
          onChangeEnd={(v) => props.onCommit(v)}
        />
      )}
    </div>
  );
}

export interface DescribedOption {
  value: string;
  label: string;
  description?: string;
  icon?: ReactNode;
}

// A select list's option drawn with its second line of description (and icon).
export function describedOptionRenderer(options: readonly DescribedOption[]) {
  return ({ option }: { option: { value: string; label: string } }) => {
    const full = options.find((o) => o.value === option.value);
    return (
      <div className="select-option">
        {full?.icon}
        <div>
          <div>{option.label}</div>
          {full?.description && <div className="option-description">{full.description}</div>}
        </div>
      </div>
    );
  };
}

export function SelectWidget(props: {
  label: ReactNode;
  valueText?: string;
  options: DescribedOption[];
  value: string | null;
  placeholder?: string;
  disabled?: boolean;
  onChange: (v: string) => void;
  testId?: string;
}) {
  return (
    <div className="widget select-widget" data-testid={props.testId}>
      <WidgetHeader label={props.label} value={props.valueText} />
      <Select
        data={props.options.map((o) => ({ value: o.value, label: o.label }))}
        value={props.value}
        placeholder={props.placeholder ?? "Select..."}
        disabled={props.disabled}
        aria-label={typeof props.label === "string" ? props.label : undefined}
        allowDeselect={false}
        leftSection={props.options.find((o) => o.value === props.value)?.icon}
        comboboxProps={{ position: "bottom", width: "target" }}
        renderOption={describedOptionRenderer(props.options)}
        onChange={(v) => v !== null && props.onChange(v)}
      />
    </div>
  );
}

export function SwitchWidget(props: {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (v: boolean) => void;
  testId?: string;
}) {
  return (
    <div className="widget switch-widget" data-testid={props.testId}>
      <span className="switch-text">
        <span className="widget-label">{props.label}</span>
        {props.description && <span className="widget-description">{props.description}</span>}
      </span>
      <Switch
        checked={props.checked}
        disabled={props.disabled}
        aria-label={typeof props.label === "string" ? props.label : undefined}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
    </div>
  );
}
