// lua_cost.cpp
