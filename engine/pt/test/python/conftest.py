"""Fixtures written by the real producer: Debian's PyTorch saves rsl_rl-shaped checkpoints."""

import collections
import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")

ACTIVATIONS = {"elu": torch.nn.ELU, "relu": torch.nn.ReLU, "tanh": torch.nn.Tanh}


def make_actor(widths, activation, seed):
    torch.manual_seed(seed)
    modules = []
    for i in range(len(widths) - 1):
        modules.append(torch.nn.Linear(widths[i], widths[i + 1]))
        if i < len(widths) - 2:
            modules.append(ACTIVATIONS[activation]())
    return torch.nn.Sequential(*modules)


def save_rsl_rl(path, actor, normalizer, activation):
    """Saves what rsl_rl's OnPolicyRunner saves: model, optimizer, iteration and infos."""
    obs = actor[0].in_features
    critic = torch.nn.Sequential(torch.nn.Linear(obs, 32), torch.nn.ELU(), torch.nn.Linear(32, 1))
    model = collections.OrderedDict()
    for k, v in actor.state_dict().items():
        model["actor." + k] = v
    for k, v in critic.state_dict().items():
        model["critic." + k] = v
    model["std"] = torch.ones(actor[-1].out_features)
    mean = torch.randn(obs) * 0.3
    std = torch.rand(obs) + 0.5
    ckpt = {"model_state_dict": model, "optimizer_state_dict": {"state": {}, "param_groups": []},
            "iter": 1500, "infos": {"env_cfg": {"actor_activation": activation}}}
    if normalizer == "inside":
        model["actor_obs_normalizer._mean"] = mean.unsqueeze(0)
        model["actor_obs_normalizer._var"] = (std ** 2).unsqueeze(0)
        model["actor_obs_normalizer._std"] = std.unsqueeze(0)
        model["actor_obs_normalizer.count"] = torch.tensor(1000)
    elif normalizer == "separate":
        ckpt["obs_norm_state_dict"] = collections.OrderedDict(
            [("_mean", mean.unsqueeze(0)), ("_var", (std ** 2).unsqueeze(0)), ("_std", std.unsqueeze(0)),
             ("count", torch.tensor(1000))])
    torch.save(ckpt, path)
    return (mean, std) if normalizer else None


CASES = [
    ("elu", [48, 128, 12], None),
    ("elu", [48, 64, 64, 12], "inside"),
    ("relu", [45, 256, 128, 64, 12], "separate"),
    ("tanh", [33, 64, 8], "inside"),
    ("relu", [20, 16, 16, 4], None),
    ("tanh", [61, 128, 64, 64, 14], "separate"),
]


@pytest.fixture(scope="session")
def torch_checkpoints(tmp_path_factory):
    """Each case: the checkpoint's path, and the actions PyTorch computes for random observations."""
    folder = tmp_path_factory.mktemp("torch_checkpoints")
    rng = np.random.default_rng(5)
    made = []
    for index, (activation, widths, normalizer) in enumerate(CASES):
        actor = make_actor(widths, activation, index)
        path = os.path.join(folder, f"model_{index}.pt")
        norm = save_rsl_rl(path, actor, normalizer, activation)
        obs = rng.standard_normal((16, widths[0])).astype(np.float32)
        x = torch.from_numpy(obs)
        if norm:
            x = (x - norm[0]) / (norm[1] + 0.01)
        with torch.no_grad():
            actions = actor(x).numpy()
        made.append({"path": path, "activation": activation, "widths": widths, "normalizer": normalizer,
                     "obs": obs, "actions": actions})
    scripted = os.path.join(folder, "exported.pt")
    torch.jit.save(torch.jit.script(make_actor([48, 32, 12], "elu", 99)), scripted)
    return {"cases": made, "scripted": scripted, "folder": str(folder)}


@pytest.fixture(scope="session")
def walking_actor(tmp_path_factory):
    """Saves a walking actor of the given widths under the given file name; returns its path."""
    folder = tmp_path_factory.mktemp("walking")

    def save(name, widths, activation="elu", subfolder=""):
        os.makedirs(os.path.join(folder, subfolder), exist_ok=True)
        path = os.path.join(folder, subfolder, name)
        save_rsl_rl(path, make_actor(widths, activation, len(widths)), None, activation)
        return path

    return save
