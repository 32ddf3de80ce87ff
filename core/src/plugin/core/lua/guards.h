#pragma once
// Keeps a plugin's code within reach of its state's stop conditions where Lua itself would run it
// with hooks off, so that no interrupt could end it:
//  - a message handler called for an error the interrupt hook raised (the hook's thread runs with
//    hooks off until the error has left it): the guarded xpcall returns that error as it is,
//    without the script's handler; every other error goes to the handler as before, where it
//    was raised;
//  - a finalizer (the garbage collector runs every __gc with hooks off, also as the state
//    closes): the guarded setmetatable has a table's __gc called on a coroutine of its own, which
//    runs under the hook, once the table is unreachable or the state closes, with the table as
//    its argument and the __gc its metatable holds then; an error in it ends it, as any error in
//    a finalizer does, without failing the call that collected it;
//  - the metatable of the io library's files, whose __gc a script could otherwise replace: it is
//    locked (getmetatable gives "file").
// debug.setmetatable and debug.sethook, in the native state only, reach past these.

#include <lua.hpp>

namespace plugin::core::lua {

// Replaces xpcall and setmetatable of the base library (open already) and locks the metatable
// of io's files when io is open. May raise a memory error: call it in protected mode.
void install_guards(lua_State* L);

}  // namespace plugin::core::lua
