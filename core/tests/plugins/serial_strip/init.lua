-- A strip behind a small serial protocol:
--   probe     A5 01          -> reply 5A <count high> <count low>
--   frame     A5 02 <count high> <count low> <r g b ...>
--   goodbye   A5 03
local strip = {}
local leds = 0

function strip.on_validate()
  device:clear_input()
  device:write({0xA5, 0x01})
  -- The strip answers at once; the wait only has to outlast a busy test machine.
  local reply = device:read(3, 3000)
  if #reply ~= 3 or reply:byte(1) ~= 0x5A then
    return false
  end
  leds = (reply:byte(2) << 8) | reply:byte(3)
  return true
end

function strip.on_init()
  device:set_device_type("led_strip")
  device:add_output({ id = "strip", name = "Strip", size = leds, default_effect = "core.solid_color" })
end

function strip.on_tick(dt)
  local count = device:output_led_count("strip")
  device:write({0xA5, 0x02, count >> 8, count & 0xFF})
  device:write(device:get_rgb_bytes("strip"))
end

function strip.on_shutdown()
  device:write({0xA5, 0x03})
end

return strip
