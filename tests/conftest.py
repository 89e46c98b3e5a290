"""Settings shared by every test folder."""

from hypothesis import HealthCheck, settings

# How fast examples are drawn depends on how busy the machine is, not on the code under test:
# no test may fail on it (every test also sets deadline=None for the same reason).
settings.register_profile("tovrak", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("tovrak")
